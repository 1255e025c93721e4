#pragma once

// Fixed-size, NUL-terminated byte texts. Every size includes the terminator, so
// a field of N bytes holds at most N - 1 characters. Texts are bytes in one
// multibyte encoding (Shift_JIS), never UTF-8, and no locale call touches them.

#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <span>
#include <string_view>

// The text held by `field`: its bytes up to the first NUL, or the whole field
// when it holds none.
inline std::string_view text_of(std::span<const char> field) {
    const void* end = std::memchr(field.data(), '\0', field.size());
    std::size_t length = end ? static_cast<const char*>(end) - field.data() : field.size();
    return {field.data(), length};
}

// Replaces the text in `field` with `text`. Returns true when all of it fit;
// otherwise the field holds as much of it as fits, terminated.
inline bool copy_into(std::span<char> field, std::string_view text) {
    if (field.empty())
        return text.empty();
    std::size_t length = text.size() < field.size() ? text.size() : field.size() - 1;
    if (length != 0) // an empty view may hold no pointer at all
        std::memcpy(field.data(), text.data(), length);
    field[length] = '\0';
    return length == text.size();
}

// Appends `text` behind the text already in `field`. Returns true when all of it
// fit; otherwise as much as fits is appended, terminated.
inline bool append_into(std::span<char> field, std::string_view text) {
    std::size_t used = text_of(field).size();
    if (used == field.size())
        return text.empty();
    return copy_into(field.subspan(used), text);
}

// Formats into `field` like snprintf. Returns true when the whole result fit;
// otherwise the field holds the cut result, terminated.
__attribute__((format(printf, 2, 3))) inline bool format_into(std::span<char> field,
                                                              const char* format, ...) {
    if (field.empty())
        return false;
    va_list arguments;
    va_start(arguments, format);
    int length = std::vsnprintf(field.data(), field.size(), format, arguments);
    va_end(arguments);
    return length >= 0 && static_cast<std::size_t>(length) < field.size();
}

// A number in decimal, at least `width` characters wide (up to 20), padded on
// the left with `pad`: what "%0<width>d" (pad '0') or "%<width>d" (pad ' ')
// make of a value that is not negative. The texts of every request are built
// with it, since a printf call costs more than the rest of their composition.
class DecimalText {
public:
    explicit DecimalText(unsigned long long value, std::size_t width = 0, char pad = '0') {
        do {
            digits_[--start_] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value != 0);
        while (digits_.size() - start_ < width && start_ > 0)
            digits_[--start_] = pad;
    }
    std::string_view view() const { return {digits_.data() + start_, digits_.size() - start_}; }
    operator std::string_view() const { return view(); }

private:
    std::array<char, 20> digits_{};
    std::size_t start_ = digits_.size();
};

// Fills `field` with `pieces` one after the other, like copy_into with their
// concatenation.
inline bool compose_into(std::span<char> field, std::initializer_list<std::string_view> pieces) {
    if (field.empty())
        return false;
    std::size_t used = 0;
    bool fits = true;
    for (std::string_view piece : pieces) {
        std::size_t room = field.size() - 1 - used;
        std::size_t length = piece.size() < room ? piece.size() : room;
        if (length != 0)
            std::memcpy(field.data() + used, piece.data(), length);
        used += length;
        fits = fits && length == piece.size();
    }
    field[used] = '\0';
    return fits;
}

// Makes the text in `field` empty.
inline void clear_text(std::span<char> field) {
    if (!field.empty())
        field[0] = '\0';
}
