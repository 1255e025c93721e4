#pragma once

// The one owner of an operating-system handle (a descriptor, a socket, a
// Win32 HANDLE): closes it on destruction, moves but never copies, so that no
// handle is closed twice or left open on an early return.

#include <utility>

namespace platform {

// `Traits` gives the handle's type, its invalid value and how to close it:
//
//   struct Traits {
//       using type = ...;
//       static constexpr type invalid = ...;
//       static void close(type handle);
//       static type adopt(type handle); // optional: maps other invalid values
//   };
template <typename Traits> class UniqueHandle {
public:
    using type = typename Traits::type;
    static constexpr type invalid_handle = Traits::invalid;

    UniqueHandle() = default;
    explicit UniqueHandle(type handle) : handle_(adopt(handle)) {}
    ~UniqueHandle() { close(); }
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = other.release();
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    bool valid() const { return handle_ != invalid_handle; }
    type get() const { return handle_; }
    // Gives the handle up without closing it.
    type release() { return std::exchange(handle_, invalid_handle); }
    void close() {
        if (valid())
            Traits::close(release());
    }

private:
    static type adopt(type handle) {
        if constexpr (requires { Traits::adopt(handle); })
            return Traits::adopt(handle);
        else
            return handle;
    }

    type handle_ = invalid_handle;
};

} // namespace platform
