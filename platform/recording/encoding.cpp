#include "platform/recording/encoding.h"

#include <algorithm>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SCN_BASE64_AVX2 1
#endif

namespace scn::recording {

namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Each character's six bits in place for its position in a group of four; a
// character outside the alphabet has the top bit set.
struct Table {
  uint32_t at[4][256];
  int8_t value[256];
  Table() {
    std::fill(std::begin(value), std::end(value), int8_t{-1});
    for (int i = 0; i < 64; ++i) value[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
    for (int c = 0; c < 256; ++c)
      for (int j = 0; j < 4; ++j)
        at[j][c] = value[c] < 0 ? 0x80000000u : static_cast<uint32_t>(value[c]) << (18 - 6 * j);
  }
};

const Table &Lookup() {
  static const Table table;
  return table;
}

#if SCN_BASE64_AVX2
// 32 characters to 24 bytes a step, while at least 64 characters are left
// (the step stores 32 bytes); a block holding a character outside the
// alphabet is left to the scalar loop, which refuses it. Each character's
// class is told by its two nibbles: a table of the low nibble and one of the
// high have a bit in common only for a character outside the alphabet; the
// high nibble (and "/") then picks what is added to give the six bits.
__attribute__((target("avx2"))) size_t DecodeWide(const uint8_t *&in, size_t left, uint8_t *&out) {
  const __m256i lowTable =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B,
                       0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                       0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
  const __m256i highTable =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i shiftTable =
      _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                       -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i slash = _mm256_set1_epi8(0x2F);
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                        1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i gather = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  size_t done = 0;
  while (left - done >= 64) {
    __m256i text = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(in));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(text, 4), nibble);
    const __m256i low = _mm256_and_si256(text, nibble);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(lowTable, low),
                            _mm256_shuffle_epi8(highTable, high)))
      break;
    const __m256i isSlash = _mm256_cmpeq_epi8(text, slash);
    text = _mm256_add_epi8(text, _mm256_shuffle_epi8(shiftTable, _mm256_add_epi8(isSlash, high)));
    // Four 6-bit values to 24 bits in each 32-bit lane, then the bytes in order.
    const __m256i pairs = _mm256_maddubs_epi16(text, _mm256_set1_epi32(0x01400140));
    const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), gather);
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), bytes);
    in += 32;
    out += 24;
    done += 32;
  }
  return done;
}

// 24 bytes to 32 characters a step, while at least 32 bytes are left (each
// step reads 28): each group of three bytes spread over a 32-bit lane, its
// four 6-bit values shifted into bytes of their own, then each value given
// its character by the range it falls in.
__attribute__((target("avx2"))) size_t EncodeWide(const uint8_t *in, size_t length, char *out) {
  const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0,
                                          2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i offsets =
      _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65, 71, -4,
                       -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  size_t done = 0;
  while (length - done >= 32) {
    const __m256i twelve = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(in + done))),
        _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + done + 12)), 1);
    const __m256i groups = _mm256_shuffle_epi8(twelve, spread);
    const __m256i first = _mm256_mulhi_epu16(
        _mm256_and_si256(groups, _mm256_set1_epi32(0x0FC0FC00)), _mm256_set1_epi32(0x04000040));
    const __m256i second = _mm256_mullo_epi16(
        _mm256_and_si256(groups, _mm256_set1_epi32(0x003F03F0)), _mm256_set1_epi32(0x01000010));
    const __m256i values = _mm256_or_si256(first, second);
    // 0 for A-Z, 1 for a-z, 2 to 11 for the digits, 12 for "+", 13 for "/".
    __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
    range = _mm256_sub_epi8(range, _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25)));
    const __m256i text = _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), text);
    out += 32;
    done += 24;
  }
  return done;
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

}  // namespace

void AppendBase64(std::string &out, const uint8_t *bytes, size_t length) {
  const size_t start = out.size();
  out.resize(start + (length + 2) / 3 * 4);
  char *to = out.data() + start;
  size_t i = 0;
#if SCN_BASE64_AVX2
  if (HasAvx2()) {
    i = EncodeWide(bytes, length, to);
    to += i / 3 * 4;
  }
#endif
  for (; i + 3 <= length; i += 3) {
    const uint32_t triple = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
    *to++ = kAlphabet[triple >> 18];
    *to++ = kAlphabet[(triple >> 12) & 63];
    *to++ = kAlphabet[(triple >> 6) & 63];
    *to++ = kAlphabet[triple & 63];
  }
  if (i < length) {
    const bool two = i + 1 < length;
    const uint32_t triple = uint32_t{bytes[i]} << 16 | (two ? uint32_t{bytes[i + 1]} << 8 : 0);
    *to++ = kAlphabet[triple >> 18];
    *to++ = kAlphabet[(triple >> 12) & 63];
    *to++ = two ? kAlphabet[(triple >> 6) & 63] : '=';
    *to++ = '=';
  }
}

bool DecodeBase64(std::string_view text, std::vector<uint8_t> &bytes) {
  const Table &table = Lookup();
  if (text.size() % 4 != 0) return false;
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  bytes.resize(text.size() / 4 * 3 - padding);
  const auto *in = reinterpret_cast<const uint8_t *>(text.data());
  uint8_t *out = bytes.data();
  size_t whole = text.empty() ? 0 : text.size() / 4 - 1;  // the last quad may be padded
#if SCN_BASE64_AVX2
  if (HasAvx2()) whole -= DecodeWide(in, whole * 4, out) / 4;
#endif
  uint32_t bad = 0;
  for (size_t i = 0; i < whole; ++i, in += 4, out += 3) {
    const uint32_t quad =
        table.at[0][in[0]] | table.at[1][in[1]] | table.at[2][in[2]] | table.at[3][in[3]];
    bad |= quad;
    out[0] = static_cast<uint8_t>(quad >> 16);
    out[1] = static_cast<uint8_t>(quad >> 8);
    out[2] = static_cast<uint8_t>(quad);
  }
  if ((bad & 0x80000000u) != 0) return false;
  if (text.empty()) return true;
  int v[4];
  for (size_t j = 0; j < 4; ++j) {
    v[j] = j >= 4 - padding && in[j] == '=' ? 0 : table.value[in[j]];
    if (v[j] < 0) return false;
  }
  const uint32_t quad = static_cast<uint32_t>(v[0]) << 18 | static_cast<uint32_t>(v[1]) << 12 |
                        static_cast<uint32_t>(v[2]) << 6 | static_cast<uint32_t>(v[3]);
  const uint8_t three[3] = {static_cast<uint8_t>(quad >> 16), static_cast<uint8_t>(quad >> 8),
                            static_cast<uint8_t>(quad)};
  for (size_t j = 0; j < 3 - padding; ++j) out[j] = three[j];
  return true;
}

}  // namespace scn::recording
