#pragma once
// The deleter of every owning handle for the driver's objects: a std::unique_ptr that ends its
// object with the driver's own destroy function.

namespace quorvel::mongo {

template <auto Destroy>
struct Destroyer {
    template <class T>
    void operator()(T* p) const noexcept {
        if (p) Destroy(p);
    }
};

}  // namespace quorvel::mongo
