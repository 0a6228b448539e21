// SPDX-License-Identifier: MIT
// The cable of the link tests: a relay between two pseudo-terminal masters that finds
// the test blocks in what a sender writes and passes them on with the faults a test asks
// for, and the counts of a receiver's JSON summary as the tests compare them.
#ifndef FAULTY_CABLE_H
#define FAULTY_CABLE_H

#include "link_check/link_block.h"
#include "pty_harness.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <poll.h>
#include <unistd.h>

namespace wiretest {

const std::string kMarker(reinterpret_cast<const char *>(kTestMarker), kTestMarkerBytes);

// What the relay does to one data block, by its index in the stream (from 0).
struct Fault {
    enum Kind {
        kDrop,
        kDouble,
        kSwapWithNext,
        kFlipBit,
        kCut,
        kInsert,
        kStrayAfter,
        kEveryByte, // every byte of every data block: at its bits kept, count those set
        kDropByte,  // every byte at of every data block dropped
    };
    Kind kind;
    size_t block;
    size_t at = 0;         // kFlipBit, kCut, kInsert: the wire byte of the block
    size_t count = 0;      // kFlipBit: the bit; kCut, kInsert: how many bytes
    std::string text = ""; // kStrayAfter
};

inline Fault Drop(size_t block) {
    return {Fault::kDrop, block};
}
inline Fault Double(size_t block) {
    return {Fault::kDouble, block};
}
inline Fault SwapWithNext(size_t block) {
    return {Fault::kSwapWithNext, block};
}
inline Fault FlipBit(size_t block, size_t at, size_t bit) {
    return {Fault::kFlipBit, block, at, bit};
}
inline Fault Cut(size_t block, size_t at, size_t count) {
    return {Fault::kCut, block, at, count};
}
inline Fault Insert(size_t block, size_t at, size_t count) {
    return {Fault::kInsert, block, at, count};
}
inline Fault StrayAfter(size_t block, const std::string &text) {
    return {Fault::kStrayAfter, block, 0, 0, text};
}
inline Fault EveryByte(uint8_t kept, uint8_t set) {
    return {Fault::kEveryByte, 0, kept, set};
}
inline Fault DropByte(uint8_t byte) {
    return {Fault::kDropByte, 0, byte};
}

// Writes bytes to a non-blocking master, waiting while it is full; false once stop is set
// or the far end is gone.
inline bool WriteWhole(int fd, const std::string &bytes, const std::atomic<bool> &stop) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        struct pollfd writable = {fd, POLLOUT, 0};
        poll(&writable, 1, 20);
        if (stop) {
            return false;
        }
    }
    return true;
}

// Reads what a master has within 20 ms into out; false once the line has ended (EIO).
inline bool ReadAvailable(int fd, std::string &out) {
    struct pollfd readable = {fd, POLLIN, 0};
    if (poll(&readable, 1, 20) <= 0) {
        return true;
    }
    char buf[4096];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
    }
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR));
}

// The faulty cable: carries what the sender writes on from's master to to's master, a
// block at a time, with the faults applied. Bytes that are no whole block (a sender
// killed mid-block), the end block and name blocks pass unchanged; data blocks alone are
// counted and numbered. Blocks before hold_from are dropped and the relay stops reading
// at that block until Release, so the sender is already sending when the receiver gets
// its first block. With back, what arrives at to's master
// (the receiver's --reflect) is carried to from's master as far as it takes it.
class FaultyCable {
  public:
    FaultyCable(const PtyCable &from, const PtyCable &to, std::vector<Fault> faults = {},
                size_t hold_from = 0, bool back = false)
        : from_(from), to_(to), faults_(std::move(faults)), hold_from_(hold_from), record_(back),
          released_(hold_from == 0), forth_([this] { Forth(); }) {
        if (back) {
            back_ = std::thread([this] { Back(); });
        }
    }
    ~FaultyCable() {
        stop_ = true;
        forth_.join();
        if (back_.joinable()) {
            back_.join();
        }
    }
    FaultyCable(const FaultyCable &) = delete;
    FaultyCable &operator=(const FaultyCable &) = delete;

    // Data blocks found in the sender's stream so far.
    size_t blocks() const {
        return blocks_;
    }
    void Release() {
        released_ = true;
    }
    // With back: everything passed on to the receiver, and all that came back from it.
    std::string forwarded() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return forwarded_;
    }
    std::string carried_back() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return carried_back_;
    }

  private:
    bool Holding() const {
        return !released_ && blocks_ >= hold_from_;
    }

    void Pass(const std::string &bytes) {
        if (!bytes.empty() && WriteWhole(to_.master(), bytes, stop_) && record_) {
            std::lock_guard<std::mutex> lock(mutex_);
            forwarded_ += bytes;
        }
    }

    void Forth() {
        std::string pending;
        while (!stop_) {
            if (Holding()) {
                std::this_thread::sleep_for(milliseconds(5));
                continue;
            }
            if (!ReadAvailable(from_.master(), pending)) {
                return;
            }
            while (!Holding()) {
                const size_t marker = pending.find(kMarker);
                if (marker == std::string::npos) {
                    // Keep what may be the start of a marker.
                    const size_t keep = std::min(pending.size(), kTestMarkerBytes - 1);
                    Pass(pending.substr(0, pending.size() - keep));
                    pending.erase(0, pending.size() - keep);
                    break;
                }
                const size_t next = pending.find(kMarker, 1);
                if (marker > 0 || next < kTestBlockBytes) {
                    const size_t piece = marker > 0 ? marker : next;
                    Pass(pending.substr(0, piece));
                    pending.erase(0, piece);
                    continue;
                }
                if (pending.size() < kTestBlockBytes) {
                    break;
                }
                TakeBlock(pending.substr(0, kTestBlockBytes));
                pending.erase(0, kTestBlockBytes);
            }
        }
    }

    void TakeBlock(std::string block) {
        // Content byte 1 is wire bytes 6 and 7: the kind is its bits 0-3, wire byte 7.
        const int kind = block[7] & 0x0f;
        if (kind == static_cast<int>(TestBlockKind::kName)) {
            Pass(block); // counted nowhere, as the receiver counts it
            return;
        }
        if (kind == static_cast<int>(TestBlockKind::kEnd)) {
            Pass(swapped_ + block);
            swapped_.clear();
            return;
        }
        const size_t index = blocks_;
        blocks_ = index + 1;
        if (index < hold_from_) {
            return;
        }
        bool drop = false, twice = false, swap = false;
        std::string after;
        for (const Fault &fault : faults_) {
            if (fault.kind == Fault::kEveryByte) {
                for (char &byte : block) {
                    byte = static_cast<char>((byte & fault.at) | fault.count);
                }
            } else if (fault.kind == Fault::kDropByte) {
                block.erase(std::remove(block.begin(), block.end(), static_cast<char>(fault.at)),
                            block.end());
            }
            if (fault.block != index || fault.kind == Fault::kEveryByte ||
                fault.kind == Fault::kDropByte) {
                continue;
            }
            switch (fault.kind) {
            case Fault::kDrop:
                drop = true;
                break;
            case Fault::kDouble:
                twice = true;
                break;
            case Fault::kSwapWithNext:
                swap = true;
                break;
            case Fault::kFlipBit:
                block[fault.at] = static_cast<char>(block[fault.at] ^ (1 << fault.count));
                break;
            case Fault::kCut:
                block.erase(fault.at, fault.count);
                break;
            case Fault::kInsert:
                // Nibbles, as a block's own bytes are.
                for (size_t i = 0; i < fault.count; ++i) {
                    block.insert(block.begin() + static_cast<long>(fault.at),
                                 static_cast<char>(i % 16));
                }
                break;
            case Fault::kStrayAfter:
                after += fault.text;
                break;
            case Fault::kEveryByte:
            case Fault::kDropByte:
                break;
            }
        }
        std::string out = drop ? "" : twice ? block + block : block;
        out += after;
        if (swap) {
            swapped_ = out;
            return;
        }
        Pass(out + swapped_);
        swapped_.clear();
    }

    // The sender never reads its port, so once its input queue is full the rest is lost,
    // as on a line with no flow control: the receiver is never held up by it.
    void Back() {
        std::string bytes;
        while (!stop_ && ReadAvailable(to_.master(), bytes)) {
            if (!bytes.empty() && write(from_.master(), bytes.data(), bytes.size()) < 0) {
                // full
            }
            std::lock_guard<std::mutex> lock(mutex_);
            carried_back_ += bytes;
            bytes.clear();
        }
    }

    const PtyCable &from_;
    const PtyCable &to_;
    const std::vector<Fault> faults_;
    const size_t hold_from_;
    const bool record_;
    std::atomic<bool> released_;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> blocks_{0};
    std::string swapped_; // a block held back to go after the next
    mutable std::mutex mutex_;
    std::string forwarded_;
    std::string carried_back_;
    std::thread forth_;
    std::thread back_;
};

// The number after "key": in a JSON object on one line; -1 when it is not there.
inline double JsonNumber(const std::string &object, const std::string &key) {
    const std::string name = "\"" + key + "\": ";
    const size_t at = object.find(name);
    return at == std::string::npos ? -1 : strtod(object.c_str() + at + name.size(), nullptr);
}

// The counts of a summary, as the tests compare them.
struct Counts {
    uint64_t good = 0, lost = 0, duplicated = 0, reordered = 0, damaged = 0;
    uint64_t stray_bytes = 0, bit_errors = 0, missing_bytes = 0, extra_bytes = 0;

    bool operator==(const Counts &o) const {
        return good == o.good && lost == o.lost && duplicated == o.duplicated &&
               reordered == o.reordered && damaged == o.damaged && stray_bytes == o.stray_bytes &&
               bit_errors == o.bit_errors && missing_bytes == o.missing_bytes &&
               extra_bytes == o.extra_bytes;
    }
};

inline void PrintTo(const Counts &c, std::ostream *os) {
    *os << "good " << c.good << ", lost " << c.lost << ", duplicated " << c.duplicated
        << ", reordered " << c.reordered << ", damaged " << c.damaged << ", stray " << c.stray_bytes
        << ", bit errors " << c.bit_errors << ", missing " << c.missing_bytes << ", extra "
        << c.extra_bytes;
}

inline Counts CountsOf(const std::string &summary) {
    auto n = [&](const char *key) { return static_cast<uint64_t>(JsonNumber(summary, key)); };
    Counts c;
    c.good = n("good");
    c.lost = n("lost");
    c.duplicated = n("duplicated");
    c.reordered = n("reordered");
    c.damaged = n("damaged");
    c.stray_bytes = n("stray_bytes");
    c.bit_errors = n("bit_errors");
    c.missing_bytes = n("missing_bytes");
    c.extra_bytes = n("extra_bytes");
    return c;
}

// The string after "key": in a JSON object on one line; "" when it is not there.
inline std::string JsonString(const std::string &object, const std::string &key) {
    const std::string name = "\"" + key + "\": \"";
    const size_t at = object.find(name);
    if (at == std::string::npos) {
        return "";
    }
    const size_t from = at + name.size();
    return object.substr(from, object.find('"', from) - from);
}

} // namespace wiretest

#endif
