// The reply check on sound frames the black-box server does not send: a reply with a right
// checksum, or with document sequences beside its body, is let through, in the one form the
// client library reads (its body alone, no flags); the same frames a byte off are refused.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "mongo/wire_reply.hpp"

namespace quorvel::mongo {
namespace {

using Bytes = std::vector<std::uint8_t>;

void put32(Bytes& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// {"ok": 1.0}
const Bytes kBody = {0x11, 0, 0, 0, 0x01, 'o', 'k', 0, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f, 0};

std::uint32_t crc32c(const Bytes& bytes) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::uint8_t b : bytes) {
        crc ^= b;
        for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0x82F63B78u : crc >> 1;
    }
    return crc ^ 0xFFFFFFFFu;
}

// An OP_MSG of `flags` and `sections`, its length filled in.
Bytes op_msg(std::uint32_t flags, const Bytes& sections) {
    Bytes out;
    put32(out, 0);
    put32(out, 7);
    put32(out, 3);
    put32(out, 2013);
    put32(out, flags);
    out.insert(out.end(), sections.begin(), sections.end());
    const auto length = static_cast<std::uint32_t>(out.size() + ((flags & 1) ? 4 : 0));
    for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(length >> (8 * i));
    return out;
}

Bytes body_section() {
    Bytes out = {0};
    out.insert(out.end(), kBody.begin(), kBody.end());
    return out;
}

Bytes sequence_section(std::uint32_t stated_extra = 0) {
    Bytes content = {'d', 'o', 'c', 's', 0};
    content.insert(content.end(), kBody.begin(), kBody.end());
    Bytes out = {1};
    put32(out, static_cast<std::uint32_t>(4 + content.size()) + stated_extra);
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes with_checksum(Bytes message, std::uint32_t off_by = 0) {
    put32(message, crc32c(message) + off_by);
    return message;
}

Bytes joined(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

struct FrameCase {
    std::string name;
    Bytes message;
    bool sound;
};

TEST(WireReply, SoundFramesReachTheLibraryAsTheirBodyAlone) {
    const std::vector<FrameCase> cases = {
        {"body alone", op_msg(0, body_section()), true},
        {"right checksum", with_checksum(op_msg(1, body_section())), true},
        {"checksum one off", with_checksum(op_msg(1, body_section()), 1), false},
        {"sequence after the body", op_msg(0, joined(body_section(), sequence_section())), true},
        {"sequence before the body", op_msg(0, joined(sequence_section(), body_section())), true},
        {"sequence and checksum", with_checksum(op_msg(1, joined(sequence_section(), body_section()))), true},
        {"sequence stating one byte more", op_msg(0, joined(body_section(), sequence_section(1))), false},
        {"two bodies", op_msg(0, joined(body_section(), body_section())), false},
        {"moreToCome", op_msg(2, body_section()), false},
    };
    const Bytes plain = op_msg(0, body_section());
    for (const FrameCase& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes message = c.message;
        WireTerms terms;
        auto problem = check_reply(message, terms);
        EXPECT_EQ(!problem, c.sound) << problem.value_or("");
        if (c.sound) {
            EXPECT_EQ(message, plain);
        }
    }
}

}  // namespace
}  // namespace quorvel::mongo
