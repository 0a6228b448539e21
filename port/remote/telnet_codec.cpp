// SPDX-License-Identifier: MIT
#include "port/remote/telnet_codec.h"

#include <cstdio>

namespace {

// Where in the stream the codec is.
enum State : uint8_t {
    kData,   // data bytes
    kIac,    // after IAC
    kOption, // after IAC and a verb: the option's byte next
    kSub,    // inside IAC SB ... IAC SE
    kSubIac, // after IAC inside it
};

// RFC 1143's states of an option, for either side.
enum Side : uint8_t { kNo, kYes, kWantNo, kWantYes };

// The options this client agrees to: for itself (WILL) and for the server (DO).
bool WeWill(uint8_t option) {
    return option == kTelnetBinary || option == kTelnetSga || option == kTelnetComPort;
}
bool HeMay(uint8_t option) {
    return option == kTelnetBinary || option == kTelnetSga;
}

void Answer(TelnetCodec *codec, uint8_t verb, uint8_t option) {
    const uint8_t bytes[] = {kTelnetIac, verb, option};
    codec->sink.answer(codec->sink.context, bytes, sizeof bytes);
}

// A request of the server, answered once (RFC 1143, without its queue bits: this client
// never changes its mind).
void Negotiate(TelnetCodec *codec, uint8_t verb, uint8_t option) {
    const bool about_him = verb == kTelnetWill || verb == kTelnetWont;
    const bool on = verb == kTelnetWill || verb == kTelnetDo;
    uint8_t &side = about_him ? codec->him[option] : codec->us[option];
    const bool agreed = about_him ? HeMay(option) : WeWill(option);
    const uint8_t yes = about_him ? kTelnetDo : kTelnetWill;
    const uint8_t no = about_him ? kTelnetDont : kTelnetWont;
    if (on && side == kNo) {
        side = agreed ? kYes : kNo;
        Answer(codec, agreed ? yes : no, option);
    } else if (on) {
        side = side == kWantNo ? kNo : kYes; // a WILL to a DONT: RFC 1143 says no
    } else if (side == kYes) {
        side = kNo;
        Answer(codec, no, option);
    } else {
        side = kNo;
    }
}

void Broke(TelnetCodec *codec, const char *format, unsigned value) {
    snprintf(codec->error_text, sizeof codec->error_text, format, value);
    codec->error = codec->error_text;
}

// The subnegotiation just ended.
void Subnegotiated(TelnetCodec *codec) {
    if (codec->sub_len >= 2 && codec->sub[0] == kTelnetComPort) {
        codec->sink.com_port(codec->sink.context, codec->sub[1], codec->sub + 2,
                             codec->sub_len - 2);
    }
    codec->sub_len = 0;
}

// One more byte of a subnegotiation; false once it is too long.
bool SubByte(TelnetCodec *codec, uint8_t byte) {
    if (codec->sub_len == sizeof codec->sub) {
        Broke(codec, "a subnegotiation longer than %u bytes", kTelnetMostSubnegotiation);
        return false;
    }
    codec->sub[codec->sub_len++] = byte;
    return true;
}

} // namespace

size_t TelnetStart(TelnetCodec *codec, const TelnetSink &sink, uint8_t *greeting) {
    *codec = TelnetCodec();
    codec->sink = sink;
    const uint8_t offers[][2] = {{kTelnetWill, kTelnetComPort},
                                 {kTelnetDo, kTelnetBinary},
                                 {kTelnetWill, kTelnetBinary},
                                 {kTelnetDo, kTelnetSga},
                                 {kTelnetWill, kTelnetSga}};
    size_t at = 0;
    for (const uint8_t *offer : offers) {
        (offer[0] == kTelnetWill ? codec->us : codec->him)[offer[1]] = kWantYes;
        greeting[at++] = kTelnetIac;
        greeting[at++] = offer[0];
        greeting[at++] = offer[1];
    }
    return at;
}

size_t TelnetDecode(TelnetCodec *codec, const uint8_t *in, size_t len, uint8_t *data) {
    size_t out = 0;
    for (size_t i = 0; i < len && codec->error == nullptr; ++i) {
        const uint8_t byte = in[i];
        switch (codec->state) {
        case kData:
            if (byte == kTelnetIac) {
                codec->state = kIac;
            } else {
                data[out++] = byte;
            }
            break;
        case kIac:
            codec->state = kData;
            if (byte == kTelnetIac) {
                data[out++] = byte;
            } else if (byte >= kTelnetWill) {
                codec->verb = byte;
                codec->state = kOption;
            } else if (byte == kTelnetSb) {
                codec->sub_len = 0;
                codec->state = kSub;
            } else if (byte < kTelnetSe) {
                Broke(codec, "IAC followed by %u, which is no command", byte);
            } // the other commands (NOP, GA, DM, BRK, ...) carry nothing here
            break;
        case kOption:
            Negotiate(codec, codec->verb, byte);
            codec->state = kData;
            break;
        case kSub:
            if (byte == kTelnetIac) {
                codec->state = kSubIac;
            } else {
                SubByte(codec, byte);
            }
            break;
        case kSubIac:
            codec->state = kSub;
            if (byte == kTelnetIac) {
                SubByte(codec, byte);
            } else if (byte == kTelnetSe) {
                Subnegotiated(codec);
                codec->state = kData;
            } else {
                Broke(codec, "IAC followed by %u inside a subnegotiation", byte);
            }
            break;
        }
    }
    return out;
}

size_t TelnetEscape(const uint8_t *in, size_t len, uint8_t *out) {
    size_t at = 0;
    for (size_t i = 0; i < len; ++i) {
        out[at++] = in[i];
        if (in[i] == kTelnetIac) {
            out[at++] = kTelnetIac;
        }
    }
    return at;
}

size_t TelnetComPortCommand(uint8_t command, const uint8_t *value, size_t len, uint8_t *out) {
    size_t at = 0;
    out[at++] = kTelnetIac;
    out[at++] = kTelnetSb;
    out[at++] = kTelnetComPort;
    out[at++] = command;
    at += TelnetEscape(value, len, out + at);
    out[at++] = kTelnetIac;
    out[at++] = kTelnetSe;
    return at;
}
