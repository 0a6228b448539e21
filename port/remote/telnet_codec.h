// SPDX-License-Identifier: MIT
// telnet_codec.h - the Telnet layer of a port on another machine (RFC 854, 856 and
// 858, and RFC 2217's COM-PORT-OPTION), as a codec with no I/O of its own: it takes the
// bytes a server sent in any pieces and gives the data among them, the answers to send
// back and the COM-PORT-OPTION subnegotiations, and it builds what goes out.
//
// The client offers WILL COM-PORT-OPTION and DO and WILL for BINARY and
// SUPPRESS-GO-AHEAD. Each request of the server is answered once, as RFC 1143's
// option states have it: those options are agreed to and every other refused (DONT
// ECHO to a server's WILL ECHO). A 0xFF byte of data is doubled on the way out and
// undoubled on the way in, inside subnegotiations too. A command or a subnegotiation
// may be split across pieces at any byte, so the output never depends on how the
// stream was cut. A subnegotiation holds at most kTelnetMostSubnegotiation bytes; a
// longer one, or a byte that breaks the protocol, stops the codec with its reason:
// every data byte before it was given, none after it.
#ifndef TELNET_CODEC_H
#define TELNET_CODEC_H

#include <stddef.h>
#include <stdint.h>

inline constexpr uint8_t kTelnetIac = 255;
inline constexpr uint8_t kTelnetDont = 254;
inline constexpr uint8_t kTelnetDo = 253;
inline constexpr uint8_t kTelnetWont = 252;
inline constexpr uint8_t kTelnetWill = 251;
inline constexpr uint8_t kTelnetSb = 250;
inline constexpr uint8_t kTelnetSe = 240;
inline constexpr uint8_t kTelnetBinary = 0;
inline constexpr uint8_t kTelnetEcho = 1;
inline constexpr uint8_t kTelnetSga = 3;
inline constexpr uint8_t kTelnetComPort = 44;

// The longest subnegotiation taken, in bytes after IAC SB and before IAC SE, the
// option's byte among them.
inline constexpr size_t kTelnetMostSubnegotiation = 256;

// The client's offers, as TelnetStart writes them: five commands of 3 bytes.
inline constexpr size_t kTelnetGreetingBytes = 15;

// What the codec gives besides data. context is the caller's own.
struct TelnetSink {
    // Bytes to send back to the server, whole commands.
    void (*answer)(void *context, const uint8_t *bytes, size_t len);
    // A COM-PORT-OPTION subnegotiation: its command and its value, undoubled.
    void (*com_port)(void *context, uint8_t command, const uint8_t *value, size_t len);
    void *context;
};

// The codec's state. Start it with TelnetStart.
struct TelnetCodec {
    TelnetSink sink{};
    uint8_t state = 0;                           // where in a command the stream is
    uint8_t verb = 0;                            // WILL, WONT, DO or DONT under way
    uint8_t us[256] = {};                        // RFC 1143's state of each option for us
    uint8_t him[256] = {};                       // and for the server
    uint8_t sub[kTelnetMostSubnegotiation] = {}; // the subnegotiation under way
    size_t sub_len = 0;
    const char *error = nullptr; // once the protocol broke: why; nothing more is taken
    char error_text[96] = "";
};

// Starts codec with sink, and writes the client's offers into greeting
// (kTelnetGreetingBytes): the bytes to send first. Gives their count.
size_t TelnetStart(TelnetCodec *codec, const TelnetSink &sink, uint8_t *greeting);

// Takes len bytes from the server: the data among them goes to data (room for len
// bytes), the answers and subnegotiations to the sink. Gives the number of data bytes.
// Once codec->error is set, the bytes from the one that broke the protocol on are
// left.
size_t TelnetDecode(TelnetCodec *codec, const uint8_t *in, size_t len, uint8_t *data);

// Writes len bytes of data into out (room for 2 * len), 0xFF doubled; gives the count.
size_t TelnetEscape(const uint8_t *in, size_t len, uint8_t *out);

// Writes IAC SB COM-PORT-OPTION command value IAC SE into out (room for 6 + 2 * len),
// the value's 0xFF bytes doubled; gives the count.
size_t TelnetComPortCommand(uint8_t command, const uint8_t *value, size_t len, uint8_t *out);

#endif
