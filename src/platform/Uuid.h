#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

class Uuid {
public:
    Uuid() = default;
    explicit Uuid(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

    // A fresh version-4 UUID from the kernel's random source.
    static Uuid random();
    // Accepts the 8-4-4-4-12 hexadecimal form in either case.
    static std::optional<Uuid> parse(std::string_view text);

    // Upper-case 8-4-4-4-12 form.
    std::string string() const;
    const std::array<uint8_t, 16>& bytes() const { return bytes_; }

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend auto operator<=>(const Uuid&, const Uuid&) = default;

private:
    std::array<uint8_t, 16> bytes_{};
};

}  // namespace qb
