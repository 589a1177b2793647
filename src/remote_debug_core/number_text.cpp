#include "remote_debug_core/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>

namespace remote_debug_core {
namespace {

// Shortest digits d1..dk of |value| (finite, non-zero) with exponent n such
// that |value| = 0.d1..dk x 10^n.
struct Shortest {
  char digits[24] = {};
  int count = 0;
  int exponent = 0;
};

Shortest shortest_digits(double magnitude) {
  char buffer[40];
  auto const result = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
  // "d.ddde+XX" or "de-XX": digits before 'e', exponent after it.
  Shortest out;
  char const* p = buffer;
  for (; p < result.ptr && *p != 'e'; ++p) {
    if (*p != '.') out.digits[out.count++] = *p;
  }
  int exponent = 0;
  ++p;  // past 'e'
  std::from_chars(*p == '+' ? p + 1 : p, result.ptr, exponent);
  out.exponent = exponent + 1;
  return out;
}

void append_exponent(std::string& out, int exponent, bool plus_sign) {
  if (exponent < 0) {
    out.push_back('-');
  } else if (plus_sign) {
    out.push_back('+');
  }
  out += std::to_string(std::abs(exponent));
}

// Digits with the decimal point placed for exponent n (plain form, no exponent).
void append_plain(std::string& out, Shortest const& s) {
  std::string_view const digits(s.digits, static_cast<std::size_t>(s.count));
  int const k = s.count;
  int const n = s.exponent;
  if (k <= n) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (n > 0) {
    out += digits.substr(0, static_cast<std::size_t>(n));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(n));
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  }
}

void append_scientific(std::string& out, Shortest const& s, bool plus_sign) {
  out.push_back(s.digits[0]);
  if (s.count > 1) {
    out.push_back('.');
    out.append(s.digits + 1, static_cast<std::size_t>(s.count - 1));
  }
  out.push_back('e');
  append_exponent(out, s.exponent - 1, plus_sign);
}

}  // namespace

void append_ecmascript_number(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  if (value == 0) {
    out.push_back('0');
    return;
  }
  if (value < 0) out.push_back('-');
  double const magnitude = std::fabs(value);
  Shortest const s = shortest_digits(magnitude);
  if (magnitude >= 1e-6 && magnitude < 1e21) {
    append_plain(out, s);
  } else {
    append_scientific(out, s, true);
  }
}

std::string ecmascript_number_text(double value) {
  std::string out;
  append_ecmascript_number(out, value);
  return out;
}

std::string json_float_text(double value) {
  std::string out;
  if (std::signbit(value)) out.push_back('-');
  if (value == 0) {
    out += "0.0";
    return out;
  }
  Shortest const s = shortest_digits(std::fabs(value));
  int const k = s.count;
  int const n = s.exponent;  // 10^(n-1) <= |value| < 10^n
  if (k <= n && n <= 16) {
    append_plain(out, s);
    out += ".0";
  } else if (n > 0 && n <= 16) {
    append_plain(out, s);
  } else if (n > -5 && n <= 0) {
    append_plain(out, s);
  } else {
    append_scientific(out, s, false);
  }
  return out;
}

std::string plain_decimal_text(double value) {
  std::string out;
  if (std::signbit(value)) out.push_back('-');
  if (value == 0) {
    out.push_back('0');
    return out;
  }
  append_plain(out, shortest_digits(std::fabs(value)));
  return out;
}

}  // namespace remote_debug_core
