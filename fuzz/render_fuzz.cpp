// Fuzzes row rendering with raw bytes as a server could send them: any byte string that
// libbson takes as a document, however corrupt inside, must render without a fault.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <bson/bson.h>

#include "mongo/convert.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 5) return 0;
    // A buffer of exactly the input's size, so that reading past the document is caught.
    std::vector<std::uint8_t> bytes(data, data + size);
    bson_t doc;
    if (!bson_init_static(&doc, bytes.data(), bytes.size())) return 0;
    std::string text, literal;
    quorvel::mongo::append_row_text(text, &doc);
    quorvel::mongo::append_row_literal(literal, &doc);
    return 0;
}
