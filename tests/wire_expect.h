// What the programs print, as the tests expect it, and helpers to pick it apart.
#ifndef WIRE_EXPECT_H
#define WIRE_EXPECT_H

#include <string>

namespace wiretest {

const std::string kBanner = "============================\n";
const std::string kTimeout = "====================>timeout\n";
// "생성된 쓰레드의 ID : " in EUC-KR
const std::string kThreadIdPrefix =
    "\xbb\xfd\xbc\xba\xb5\xc8 \xbe\xb2\xb7\xb9\xb5\xe5\xc0\xc7 ID : ";

inline size_t Count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++n;
    }
    return n;
}

inline std::string RemoveAll(std::string text, const std::string &what) {
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at)) {
        text.erase(at, what.size());
    }
    return text;
}

// The text a listener received: its output with banners and timeout lines taken out.
inline std::string Received(const std::string &output) {
    return RemoveAll(RemoveAll(output, kTimeout), kBanner);
}

// The 100-byte block that carries text on the wire.
inline std::string Block(const std::string &text) {
    std::string block = text;
    block.resize(100, '\0');
    return block;
}

} // namespace wiretest

#endif
