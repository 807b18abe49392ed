#include "food/sheet_number.h"

#include <cstddef>
#include <string>
#include <string_view>

#include "food/csv_messages.h"

// A number is read in one pass that checks its form and keeps its significant digits; its value
// then comes from those digits with integer arithmetic only, so that no digit is lost or
// misrounded: the whole part from the digits before the decimal point (moved by the exponent),
// and the rounding from the exact product of the fraction's digits and the unit.

namespace {

using nutrova::csv::kInvalidPercent;
using nutrova::csv::kNonnumeric;
using nutrova::csv::kTooLarge;
using nutrova::csv::kWholeMax;

// Exponents beyond this make every nonzero number too large or round it to zero; clamping keeps
// the arithmetic on positions within 64 bits.
constexpr std::int64_t kExponentClamp = 10'000'000;

unsigned digitValue(char c) {
    return static_cast<unsigned>(static_cast<unsigned char>(c)) - unsigned{'0'};
}

// The significant digits of a number: those from its first nonzero digit on, as values 0 to 9.
// Short numbers fit the local array; longer ones move to the heap.
class Digits {
  public:
    void push(unsigned digit) {
        if (size_ < sizeof local_) {
            local_[size_] = static_cast<char>(digit);
        } else {
            if (size_ == sizeof local_) {
                heap_.assign(local_, sizeof local_);
            }
            heap_.push_back(static_cast<char>(digit));
        }
        ++size_;
    }
    std::size_t size() const { return size_; }
    unsigned operator[](std::size_t i) const {
        return static_cast<unsigned char>(size_ <= sizeof local_ ? local_[i] : heap_[i]);
    }

  private:
    char local_[48];
    std::string heap_;
    std::size_t size_ = 0;
};

}  // namespace

namespace nutrova {

const char* readSheetNumber(const char* begin, const char* end, bool grouped,
                            const SheetNumberKind& kind, std::uint32_t& value) {
    const char* p = begin;
    Digits digits;
    // point: where the decimal point stands, counted in significant digits (negative when zeros
    // follow the point before the first significant digit).
    std::int64_t point = 0;
    bool anyDigit = false;

    // The whole part, grouped in threes by commas when grouped allows it.
    std::size_t groupLength = 0;
    bool inGroups = false;
    for (; p != end; ++p) {
        const unsigned digit = digitValue(*p);
        if (digit <= 9) {
            anyDigit = true;
            ++groupLength;
            if (digit != 0 || digits.size() > 0) {
                digits.push(digit);
                ++point;
            }
        } else if (*p == ',' && grouped) {
            if (inGroups ? groupLength != 3 : groupLength < 1 || groupLength > 3) {
                return kNonnumeric;
            }
            inGroups = true;
            groupLength = 0;
        } else {
            break;
        }
    }
    if (inGroups && groupLength != 3) {
        return kNonnumeric;
    }

    if (p != end && *p == '.') {
        for (++p; p != end && digitValue(*p) <= 9; ++p) {
            anyDigit = true;
            const unsigned digit = digitValue(*p);
            if (digit != 0 || digits.size() > 0) {
                digits.push(digit);
            } else {
                --point;  // a zero between the point and the first significant digit
            }
        }
    }

    if (p != end && (*p == 'e' || *p == 'E')) {
        if (!anyDigit) {
            return kNonnumeric;
        }
        ++p;
        // Some spreadsheets write the exponent's minus as U+2212 MINUS SIGN ("1E\u221205"):
        // its UTF-8 bytes read as '-'.
        static constexpr std::string_view kMinusSign = "\xE2\x88\x92";
        bool negative = p != end && *p == '-';
        if (p != end && (*p == '-' || *p == '+')) {
            ++p;
        } else if (static_cast<std::size_t>(end - p) >= kMinusSign.size() &&
                   std::string_view(p, kMinusSign.size()) == kMinusSign) {
            negative = true;
            p += kMinusSign.size();
        }
        if (p == end || digitValue(*p) > 9) {
            return kNonnumeric;
        }
        std::int64_t exponent = 0;
        for (; p != end && digitValue(*p) <= 9; ++p) {
            if (exponent < kExponentClamp) {
                exponent = exponent * 10 + digitValue(*p);
            }
        }
        point += negative ? -exponent : exponent;
    }

    bool percent = false;
    if (p != end && *p == '%' && kind.percentAllowed) {
        percent = true;
        if (++p != end) {
            return kInvalidPercent;
        }
    }
    if (p != end) {
        return kNonnumeric;
    }

    // The whole part: the digits before the point. More than five of them make it at least
    // 100000, above every limit.
    const std::size_t count = digits.size();
    if (count == 0) {
        value = 0;  // zeros only, whatever the exponent
        return nullptr;
    }
    if (point > 5) {
        return kTooLarge;
    }
    std::uint64_t whole = 0;
    for (std::int64_t i = 0; i < point; ++i) {
        const auto index = static_cast<std::size_t>(i);
        whole = whole * 10 + (index < count ? digits[index] : 0);
    }
    if (whole > kWholeMax) {
        return kTooLarge;
    }

    // The fraction times twice the unit, its whole part only, by long multiplication from the
    // last digit: the carry left over is exactly floor(fraction * 2 * unit). Rounding half away
    // from zero then adds one and halves.
    const std::uint64_t unit = percent ? kind.percentUnit : kind.unit;
    const std::uint64_t twice = 2 * unit;
    std::uint64_t carry = 0;
    const std::size_t first = point > 0 ? static_cast<std::size_t>(point) : 0;
    if (percent && whole == kWholeMax) {
        // A percentage above 65535 is refused even where it stands for nothing.
        for (std::size_t i = first; i < count; ++i) {
            if (digits[i] != 0) {
                return kTooLarge;
            }
        }
    }
    for (std::size_t i = count; i > first; --i) {
        carry = (digits[i - 1] * twice + carry) / 10;
    }
    // Zeros between the point and the first significant digit each divide by ten.
    for (std::int64_t zeros = point; zeros < 0 && carry != 0; ++zeros) {
        carry /= 10;
    }
    const std::uint64_t total = whole * unit + (carry + 1) / 2;
    if (total > kind.limit) {
        return kTooLarge;
    }
    value = static_cast<std::uint32_t>(total);
    return nullptr;
}

}  // namespace nutrova
