/*
 * Tests Linetable, which maps a bytecode offset to a source line by walking a CPython 3.11
 * location table of variable-length entries. Real tables are checked range by range against the
 * lines the interpreter reports. Synthetic entries built by the header helpers cover each entry
 * form, lookups outside the table, truncated data and line arithmetic that leaves 32 bits. The
 * varint readers are also tested on their own; each returns the decoded value together with the
 * position just after it.
 */
#include "callstack/linetable.hpp"

#include <gtest/gtest.h>

#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelvorine {
namespace {

// Turns each pair of hex digits into one byte; a trailing odd digit is ignored.
std::string from_hex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// One range of `code.co_lines()`; line 0 stands for None (no location), where the lookup keeps
// the line of the range before.
struct LineRange {
  int32_t start;
  int32_t end;
  int32_t line;
};

// One interpreter-produced table: the hex form of its location bytes, the function's first line,
// and the ranges the interpreter reported for it.
struct RealTable {
  const char* name;
  const char* linetable_hex;
  int32_t first_line;
  std::vector<LineRange> lines;
};

// Location tables produced by CPython 3.11.7, with the ranges its co_lines() reports.
//
// f (first line 2):
//   def f(a, b):
//       x = a + b
//       if x > 10:
//           return [
//               i * 2
//               for i in range(x)
//           ]
//       try:
//           y = a / b
//       except ZeroDivisionError:
//           y = 0
//       return x, y
//
// g (first line 1) has 150 blank lines after its first statement and 200 inside its return
// expression, so its long-form entries carry multi-byte line deltas of both signs.
const std::vector<RealTable>& real_tables() {
  // Both tables are kept in a function-local static, so they are built once on first use.
  static const std::vector<RealTable> tables = {
      {"f",
       "8000d80809884189058041d80708883282768076f00203100af00003100ae5151a983191589458f00503100af10003100af40003"
       "100af00003090af00803050ed80c0d9001894588018801f8dd0b1cf00001050ef00001050ef00001050ed80c0d880188018801f0"
       "0301050ef8f8f8e00b0c88618834804b",
       2,
       {{0, 2, 2},      {2, 4, 3},      {4, 6, 3},      {6, 10, 3},     {10, 12, 3},    {12, 14, 4},
        {14, 16, 4},    {16, 22, 4},    {22, 24, 4},    {24, 26, 5},    {26, 28, 5},    {28, 40, 7},
        {40, 42, 7},    {42, 46, 7},    {46, 56, 7},    {56, 58, 5},    {58, 62, 5},    {62, 72, 5},
        {72, 74, 5},    {74, 76, 9},    {76, 78, 10},   {78, 80, 10},   {80, 84, 10},   {84, 86, 10},
        {86, 88, 10},   {88, 90, 0},    {90, 102, 11},  {102, 104, 11}, {104, 106, 11}, {106, 108, 11},
        {108, 110, 12}, {110, 112, 12}, {112, 114, 12}, {114, 116, 12}, {116, 118, 11}, {118, 120, 0},
        {120, 122, 0},  {122, 124, 0},  {124, 126, 13}, {126, 128, 13}, {128, 130, 13}, {130, 132, 13}}},
      {"g",
       "8000d80c0d8045f56e04000e13903189588c58f000010513f0000105138801d8080d9011890a88058805d80c11f05206000d0ef1"
       "530649030d0ef0004903050f",
       1,
       {{0, 2, 1},
        {2, 4, 2},
        {4, 6, 2},
        {6, 18, 153},
        {18, 20, 153},
        {20, 24, 153},
        {24, 34, 153},
        {34, 36, 153},
        {36, 38, 153},
        {38, 40, 153},
        {40, 42, 154},
        {42, 44, 154},
        {44, 48, 154},
        {48, 50, 154},
        {50, 52, 154},
        {52, 54, 155},
        {54, 56, 356},
        {56, 60, 155},
        {60, 62, 155}}},
  };
  return tables;
}

TEST(Linetable, RealTablesAgreeWithTheInterpreter) {
  for (const RealTable& t : real_tables()) {
    // A Linetable is built from the raw bytes and the first line; the lookups below only read it.
    const Linetable table{from_hex(t.linetable_hex), t.first_line};
    int32_t previous = t.first_line;
    for (const LineRange& r : t.lines) {
      const int32_t expected = r.line == 0 ? previous : r.line;
      // Checks the first and the last two-byte code unit of each range, so both edges of every
      // entry are covered.
      for (int32_t offset : {r.start, r.end - 2}) {
        EXPECT_EQ(table.get_line_number(offset), expected) << t.name << " at offset " << offset;
      }
      // A range without a location inherits this value, so the next such range keeps the line that
      // was actually in effect.
      previous = expected;
    }
    // Past the last instruction: the last entry's line.
    EXPECT_EQ(table.get_line_number(t.lines.back().end + 100), t.lines.back().line) << t.name;
    // An offset before the table gives the first range's line.
    EXPECT_EQ(table.get_line_number(-1), t.lines.front().line) << t.name;
  }
}

// Entry headers: bit 7 set, code in bits 3..6, code units - 1 in bits 0..2.
char header(int code, int units) { return static_cast<char>(0x80 | (code << 3) | (units - 1)); }
// The short form (code 0) changes no line; its second byte is skipped column data.
std::string short_form(int units) { return {header(0, units), '\x05'}; }
// Codes 10 to 12 add 0, 1 or 2 to the line and carry two column bytes. For example, one_line(2, 1)
// has code 11 and covers 2 units, or 4 bytes.
std::string one_line(int units, int delta) { return {header(10 + delta, units), '\x01', '\x02'}; }
// Code 15 gives the entry no location, so the lookup keeps the line before it.
std::string no_location(int units) { return {header(15, units)}; }
// Code 13 carries only a signed varint line delta, with no column data.
std::string no_columns(int units, std::string_view svarint) { return header(13, units) + std::string(svarint); }
// Code 14 carries a signed line delta followed by three more varints, which the lookup must read
// past.
std::string long_form(int units, std::string_view svarint) {
  return header(14, units) + std::string(svarint) + std::string("\x00\x01\x03", 3);
}

struct LookupCase {
  const char* what;
  std::string bytes;
  int32_t first_line;
  int32_t offset;
  std::optional<int32_t> expected;
};

TEST(Linetable, Lookups) {
  // Entry A covers bytes [0, 4) at line 11, entry B [4, 6) at line 12.
  const std::string two_entries = one_line(2, 1) + one_line(1, 1);
  // 0x41 0x02: 1 + (2 << 6) = 129, odd -> -64.  0x14: 20 -> +10.
  const std::vector<LookupCase> cases = {
      {"offset inside the first entry", two_entries, 10, 2, 11},
      {"offset equal to an end belongs to the next entry", two_entries, 10, 4, 12},
      {"offset before the end of the last entry", two_entries, 10, 5, 12},
      {"offset past the table gives the last line", two_entries, 10, 6, 12},
      {"negative offset gives the first entry's line", two_entries, 10, -8, 11},
      {"INT32_MIN offset", two_entries, 10, INT32_MIN, 11},
      {"empty table at 0", "", 42, 0, 42},
      {"empty table far out", "", 42, 1000, 42},
      {"empty table, negative offset", "", 42, -1, 42},
      {"no-location entry keeps the line before it", one_line(1, 2) + no_location(3) + one_line(1, 1), 5, 4, 7},
      {"no-location first entry keeps first_line", no_location(1) + one_line(1, 1), 5, 0, 5},
      {"short forms keep the line", one_line(1, 1) + short_form(2) + short_form(1), 5, 5, 6},
      {"no-columns entry, positive delta", no_columns(1, "\x14") + one_line(1, 0), 100, 0, 110},
      {"no-columns entry, multi-byte negative delta", no_columns(1, "\x41\x02") + one_line(1, 0), 100, 1, 36},
      {"long-form entry, multi-byte negative delta", long_form(2, "\x41\x02") + one_line(1, 0), 100, 3, 36},
      {"long-form entry then a one-line entry", long_form(2, "\x14") + one_line(1, 2), 100, 4, 112},
      {"eight-unit entries", std::string{header(10, 8), 0, 0} + one_line(1, 1), 3, 15, 3},
      {"eight-unit entries, next entry", std::string{header(10, 8), 0, 0} + one_line(1, 1), 3, 16, 4},
      {"truncated last varint", one_line(1, 1) + no_columns(1, "\x41"), 5, 2, std::nullopt},
      {"truncated varint after the offset's entry", one_line(1, 1) + no_columns(1, "\x41"), 5, 0, 6},
      {"long form missing its last varint", long_form(1, "\x02").substr(0, 4), 5, 0, std::nullopt},
      {"skipped column bytes past the end", std::string{header(11, 1)}, 5, 10, 6},
      {"line overflow", one_line(1, 1), INT32_MAX, 0, std::nullopt},
      {"line underflow", no_columns(1, "\x0d"), INT32_MIN + 5, 0, std::nullopt},
      {"delta beyond 32 bits", no_columns(1, "\x40\x40\x40\x40\x40\x40\x01"), 0, 0, std::nullopt},
      {"large negative delta within range", no_columns(1, "\x41\x40\x20"), 70000, 0, 70000 - 65536},
  };
  // A nullopt result means no line could be worked out; the cases expect it only where the walk
  // reads truncated data or the line leaves int32.
  for (const LookupCase& c : cases) {
    const Linetable table{c.bytes, c.first_line};
    EXPECT_EQ(table.get_line_number(c.offset), c.expected) << c.what;
  }
}

TEST(Linetable, EndOverflowGivesNoLine) {
  // Each 0xff byte is a no-location entry of 8 code units (16 bytes); 2^27 of them take `end` to
  // exactly 2^31, one past INT32_MAX.
  constexpr size_t entries_to_overflow = size_t{1} << 27;
  Linetable table{std::string(entries_to_overflow - 1, '\xff'), 9};
  EXPECT_EQ(table.get_line_number(INT32_MAX), 9);  // end stops at 2^31 - 16
  // One more 16-byte entry takes the running end to 2^31, so a lookup that must walk the whole
  // table gives no line.
  table.bytes.push_back('\xff');
  EXPECT_EQ(table.get_line_number(INT32_MAX), std::nullopt);
  EXPECT_EQ(table.get_line_number(100), 9);  // found before `end` gets anywhere near the limit
}

// One read_varint case: expected holds the value and the position after the last byte read, or
// nullopt when no complete varint is there.
struct VarintCase {
  const char* what;
  std::string bytes;
  size_t position;
  std::optional<std::pair<uint64_t, size_t>> expected;
};

TEST(Linetable, ReadVarint) {
  // Each byte contributes its low 6 bits, lowest group first, and 0x40 means another byte follows.
  // For example, 0x7f 0x01 read from position 1 gives 63 + 64 = 127 and ends at position 3. The
  // eleventh byte lands at shift 60, so only its low 4 bits survive.
  const std::vector<VarintCase> cases = {
      {"single byte", "\x05", 0, std::pair{uint64_t{5}, size_t{1}}},
      {"bit 0x80 is ignored", "\xbf", 0, std::pair{uint64_t{63}, size_t{1}}},
      {"two bytes, low group first", "\x41\x02", 0, std::pair{uint64_t{129}, size_t{2}}},
      {"starts at the position", std::string("\x00\x7f\x01\x09", 4), 1, std::pair{uint64_t{127}, size_t{3}}},
      {"eleven bytes, top bits of the last dropped",
       std::string(10, '\x7f') + "\x3f", 0, std::pair{~uint64_t{0}, size_t{11}}},
      {"eleven bytes, value 2^60", std::string(10, '\x40') + "\x01", 0, std::pair{uint64_t{1} << 60, size_t{11}}},
      {"eleventh byte still continues", std::string(11, '\x7f') + "\x00", 0, std::nullopt},
      {"runs out", "\x41", 0, std::nullopt},
      {"position at the end", "\x01", 1, std::nullopt},
      {"position past the end", "\x01", 5, std::nullopt},
      {"empty", "", 0, std::nullopt},
  };
  for (const VarintCase& c : cases) {
    const Linetable table{c.bytes, 0};
    EXPECT_EQ(table.read_varint(c.position), c.expected) << c.what;
  }
}

TEST(Linetable, ReadSignedVarint) {
  // The low bit of the unsigned value is the sign and the rest is the magnitude. For example,
  // 0x7e, nine 0x7f bytes and 0x0f give 2^64 - 2, which is even, so the result is +(2^63 - 1).
  // Replacing 0x7e with 0x7f makes the value odd and gives -(2^63 - 1).
  const std::vector<std::pair<std::string, int64_t>> cases = {
      {std::string(1, '\0'), 0}, {"\x01", 0}, {"\x02", 1}, {"\x03", -1}, {"\x14", 10},
      {"\x41\x02", -64},         {"\x53\x06", -201},  // 403, as in the long-form entries of g above
      {"\x7e" + std::string(9, '\x7f') + "\x0f", INT64_MAX},   {std::string(10, '\x7f') + "\x0f", -INT64_MAX},
  };
  for (const auto& [bytes, expected] : cases) {
    const Linetable table{bytes, 0};
    const auto got = table.read_signed_varint(0);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->first, expected);
    // Every case reads from position 0, so the returned position equals the number of bytes
    // consumed.
    EXPECT_EQ(got->second, bytes.size());
  }
  // A continuation bit with nothing after it gives no value.
  EXPECT_EQ((Linetable{"\x41", 0}.read_signed_varint(0)), std::nullopt);
}

}  // namespace
}  // namespace kelvorine
