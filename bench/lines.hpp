#pragma once
// Request lines that more than one benchmark reads.

#include <string>
#include <string_view>

namespace quorvel::bench {

// An "applyEdits" of 10,000 small edits (about 1.2 MB) with request id `id` on session
// `session`; `seed` rotates which kind of new value each edit carries.
inline std::string many_edits_line(std::string_view id, std::string_view session, int seed) {
    std::string line = R"({"op":"applyEdits","id":")" + std::string(id) + R"(","request":{"sessionId":")" +
                       std::string(session) + R"(","edits":[)";
    for (int i = 0; i < 10'000; ++i) {
        if (i != 0) line += ',';
        line += R"({"schema":"shop","table":"orders","pk":{"_id":{"$oid":"65a1b2c3d4e5f6a7b8c9)" +
                std::to_string(1000 + i) + R"("}},"column":"status","newValue":)";
        switch ((i + seed) % 4) {
        case 0: line += R"("shipped")"; break;
        case 1: line += std::to_string(i); break;
        case 2: line += std::to_string(i * 1.5); break;
        default: line += R"({"state":"hold","since":-12})"; break;
        }
        line += '}';
    }
    line += "]}}";
    return line;
}

}  // namespace quorvel::bench
