// PNG reading (inflate included) and writing for the screen pictures.
#include "model/png_file.h"

#include "model/screen.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace boardsim {
namespace {

// Decodes PNG bytes into 0xRRGGBB pictures and encodes pictures back, with its own checksums and
// inflate. decode_png walks the chunks, joins the IDAT data, has zlib_inflate unpack it and then
// undoes the row filters; read_png feeds it from a file. Inflating shares one Bits reader, whose
// position moves through block headers, Huffman codes and data in stream order. Input that fails a
// check ends in an exception, so no partial picture is returned. Writing runs the other way, from
// raw rows through stored deflate blocks to chunks, unless BOARDSIM_HAVE_PNG hands the pixels to
// write_rgb_png.
[[noreturn]] void bad(const std::string &what)
{
    throw std::runtime_error("PNG: " + what);
}

// ---- checksums -----------------------------------------------------------

constexpr std::array<uint32_t, 256> crc_table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
        // Each entry is the effect of one byte on the CRC, worked out bit by bit from the low end.
        // For n = 128 seven shifts bring c to 1 and the eighth gives 0xEDB88320.
        uint32_t c = n;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[n] = c;
    }
    return t;
}();

uint32_t crc32(const uint8_t *p, size_t n, uint32_t crc = 0)
{
    // The inversions here and at the return cancel between calls, so passing an earlier result as
    // crc continues the checksum over further bytes.
    crc = ~crc;
    for (size_t i = 0; i < n; ++i)
        crc = crc_table[(crc ^ p[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

uint32_t adler32(const uint8_t *p, size_t n)
{
    // Starting a at 1 makes the checksum of no bytes 1. The single byte 0x61 gives a = b = 98, so
    // 0x00620062.
    uint32_t a = 1, b = 0;
    for (size_t i = 0; i < n; ++i) {
        a = (a + p[i]) % 65521;
        b = (b + a) % 65521;
    }
    return b << 16 | a;
}

uint32_t be32(const uint8_t *p)
{
    // The casts come before the shifts because a byte of 0x80 or more shifted by 24 does not fit
    // an int. Four bytes must be readable at p.
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// ---- inflate (deflate streams as zlib wraps them) ------------------------

class Bits {
public:
    Bits(const uint8_t *data, size_t size) : data_(data), size_(size) { }

    // Takes bits from the low end of each byte, the first one becoming the lowest bit of the
    // result. From 0xB5, get(3) gives 5 and then get(5) gives 22. get(0) reads nothing, which
    // symbols without extra bits rely on.
    unsigned get(int n)
    {
        unsigned v = 0;
        for (int i = 0; i < n; ++i) {
            if (pos_ >= size_)
                bad("compressed data ends early");
            v |= ((data_[pos_] >> bit_) & 1u) << i;
            if (++bit_ == 8) {
                bit_ = 0;
                ++pos_;
            }
        }
        return v;
    }
    // Stored blocks start on a byte boundary.
    void align()
    {
        if (bit_ != 0) {
            bit_ = 0;
            ++pos_;
        }
    }
    // Ignores bit_, so call align first; otherwise bits already consumed would be read again.
    uint8_t byte()
    {
        if (pos_ >= size_)
            bad("compressed data ends early");
        return data_[pos_++];
    }
    size_t pos() const { return pos_; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
    int bit_ = 0;
};

// A canonical Huffman code: how many codes of each length, and the symbols
// in code order.
struct Huffman {
    std::array<uint16_t, 16> count{};
    std::vector<uint16_t> symbol;

    // Every length must be 0 to 15, since it indexes count. Nothing of the lengths array is kept,
    // so the caller may reuse it.
    Huffman(const uint8_t *lengths, size_t n) : symbol(n)
    {
        for (size_t s = 0; s < n; ++s)
            ++count[lengths[s]];
        // Length 0 marks a symbol that is not used, so it must take up no code space.
        count[0] = 0;
        // An over-subscribed set of lengths describes no code.
        int left = 1;
        for (int len = 1; len < 16; ++len) {
            // left is the number of codes still free at this length. Three codes of length 1 give
            // 2 - 3 = -1 and are refused. Codes left over at the end are accepted, and meeting one
            // in the data makes decode fail.
            left = 2 * left - count[len];
            if (left < 0)
                bad("over-subscribed Huffman code");
        }
        std::array<uint16_t, 16> offset{};
        // offset[len] is where the symbols of that length start. Lengths {2, 1, 2} give offset[1]
        // = 0 and offset[2] = 1, so symbol becomes {1, 0, 2}: shorter codes first, then by symbol
        // number.
        for (int len = 1; len < 15; ++len)
            offset[len + 1] = static_cast<uint16_t>(offset[len] + count[len]);
        for (size_t s = 0; s < n; ++s)
            if (lengths[s] != 0)
                symbol[offset[lengths[s]]++] = static_cast<uint16_t>(s);
    }

    unsigned decode(Bits &in) const
    {
        // first is the lowest code of the current length and index the place of its symbol. With
        // lengths {2, 1, 2} and bits 1, 1, the first bit is no code of length 1; then first is 2,
        // code is 3 and index is 1, which picks symbol[2] = 2.
        int code = 0, first = 0, index = 0;
        for (int len = 1; len < 16; ++len) {
            code |= static_cast<int>(in.get(1));
            const int n = count[len];
            if (code - first < n)
                return symbol[static_cast<size_t>(index + code - first)];
            index += n;
            first = (first + n) << 1;
            code <<= 1;
        }
        bad("invalid Huffman code");
    }
};

// Length symbol 257 + i means len_base[i] plus the value of len_extra[i] further bits: 266 has i =
// 9, base 13 and one extra bit, so 13 or 14. The distance tables work the same way, indexed by the
// symbol itself.
constexpr uint16_t len_base[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                   31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t len_extra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                   2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t dist_base[30] = {1,    2,    3,    4,    5,    7,    9,    13,    17,    25,
                                    33,   49,   65,   97,   129,  193,  257,  385,   513,   769,
                                    1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t dist_extra[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                    6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

void inflate_block(Bits &in, const Huffman &lit, const Huffman &dist, std::vector<uint8_t> &out, size_t limit)
{
    for (;;) {
        const unsigned sym = lit.decode(in);
        if (sym < 256) {
            if (out.size() >= limit)
                bad("more image data than the header allows");
            out.push_back(static_cast<uint8_t>(sym));
            continue;
        }
        if (sym == 256)
            return;
        // The fixed code has 288 symbols, so 286 and 287 can be decoded although the tables have
        // no entry for them.
        if (sym > 285)
            bad("invalid length code");
        const size_t len = len_base[sym - 257] + in.get(len_extra[sym - 257]);
        const unsigned d = dist.decode(in);
        if (d > 29)
            bad("invalid distance code");
        const size_t back = dist_base[d] + in.get(dist_extra[d]);
        // out holds the output of earlier blocks too, so a distance may reach back across a block
        // boundary but not before the first byte.
        if (back > out.size())
            bad("distance before the start of the data");
        if (out.size() + len > limit)
            bad("more image data than the header allows");
        // Copied byte by byte because source and target may overlap: with back = 1 and len = 5 the
        // last byte is repeated five times, each read seeing the byte just added.
        for (size_t i = 0; i < len; ++i)
            out.push_back(out[out.size() - back]);
    }
}

// The dynamic block's two codes, themselves sent as code lengths.
std::pair<Huffman, Huffman> dynamic_codes(Bits &in)
{
    const unsigned nlen = in.get(5) + 257, ndist = in.get(5) + 1, ncode = in.get(4) + 4;
    // Together with the 30 distances this bounds the lengths at 316, within the 320 entries below.
    if (nlen > 286 || ndist > 30)
        bad("too many codes in a dynamic block");
    static constexpr uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    uint8_t lengths[320] = {};
    // Lengths that are not sent stay 0, so their symbols are unused.
    for (unsigned i = 0; i < ncode; ++i)
        lengths[order[i]] = static_cast<uint8_t>(in.get(3));
    const Huffman lencode(lengths, 19);
    unsigned i = 0;
    // Both codes' lengths form one sequence, so a repeat may run from the literal lengths into the
    // distance lengths. The loop fills every entry the two codes use, overwriting the values
    // lencode was built from.
    while (i < nlen + ndist) {
        const unsigned sym = lencode.decode(in);
        if (sym < 16) {
            lengths[i++] = static_cast<uint8_t>(sym);
            continue;
        }
        uint8_t value = 0;
        unsigned repeat = 0;
        if (sym == 16) {
            if (i == 0)
                bad("repeat with no length before it");
            value = lengths[i - 1];
            repeat = 3 + in.get(2);
        } else if (sym == 17) {
            repeat = 3 + in.get(3);
        } else {
            repeat = 11 + in.get(7);
        }
        if (i + repeat > nlen + ndist)
            bad("code lengths run past their count");
        while (repeat-- > 0)
            lengths[i++] = value;
    }
    // Symbol 256 is the only normal way out of inflate_block. nlen is at least 257, so this entry
    // always belongs to the literal code.
    if (lengths[256] == 0)
        bad("no end-of-block code");
    return {Huffman(lengths, nlen), Huffman(lengths + nlen, ndist)};
}

std::vector<uint8_t> zlib_inflate(const std::vector<uint8_t> &z, size_t limit)
{
    if (z.size() < 6)
        bad("image data too short");
    // Wants method 8 (deflate), a two-byte header divisible by 31 and no preset dictionary. The
    // encoder's 0x78 0x01 is 30721 = 31 * 991 and passes.
    if ((z[0] & 0x0F) != 8 || (z[0] << 8 | z[1]) % 31 != 0 || (z[1] & 0x20) != 0)
        bad("image data is not a plain zlib stream");
    Bits in(z.data() + 2, z.size() - 2);
    std::vector<uint8_t> out;
    out.reserve(limit);
    for (bool last = false; !last;) {
        last = in.get(1) != 0;
        const unsigned type = in.get(2);
        if (type == 0) {
            in.align();
            const unsigned len = in.byte() | in.byte() << 8;
            const unsigned nlen = in.byte() | in.byte() << 8;
            if ((len ^ 0xFFFF) != nlen)
                bad("stored block length check fails");
            if (out.size() + len > limit)
                bad("more image data than the header allows");
            for (unsigned i = 0; i < len; ++i)
                out.push_back(in.byte());
        } else if (type == 1) {
            // The fixed code sends no lengths; they are set by symbol range. Only 30 of the 32
            // five-bit distance codes are assigned, and the other two fail in decode.
            uint8_t lengths[288 + 30];
            std::memset(lengths, 8, 144);
            std::memset(lengths + 144, 9, 112);
            std::memset(lengths + 256, 7, 24);
            std::memset(lengths + 280, 8, 8);
            std::memset(lengths + 288, 5, 30);
            inflate_block(in, Huffman(lengths, 288), Huffman(lengths + 288, 30), out, limit);
        } else if (type == 2) {
            const auto [lit, dist] = dynamic_codes(in);
            inflate_block(in, lit, dist, out, limit);
        } else {
            bad("invalid block type");
        }
    }
    in.align();
    // Bits started after the two header bytes, hence the 2. It could also read into the last four
    // bytes, so the next check catches data that ran into its own checksum.
    const size_t at = 2 + in.pos();
    if (at + 4 > z.size())
        bad("no checksum after the image data");
    if (be32(&z[at]) != adler32(out.data(), out.size()))
        bad("image data checksum does not match");
    return out;
}

// ---- PNG structure -------------------------------------------------------

constexpr uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

uint8_t paeth(uint8_t a, uint8_t b, uint8_t c)
{
    // Worked in int because p can lie between -255 and 510. Ties go to a, then b, and this order
    // must match the encoder's: a = 10, b = 20, c = 15 gives p = 15 and picks c.
    const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

void put_be32(std::string &out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>(v >> shift));
}

void put_chunk(std::string &out, const char *type, const std::string &data)
{
    put_be32(out, static_cast<uint32_t>(data.size()));
    // The checksum covers the type and the data but not the length. type must have at least four
    // characters.
    const std::string body = std::string(type, 4) + data;
    out += body;
    put_be32(out, crc32(reinterpret_cast<const uint8_t *>(body.data()), body.size()));
}

// Rows of filter byte 0 and R, G, B.
std::vector<uint8_t> raw_rows(const Picture &p)
{
    std::vector<uint8_t> raw;
    raw.reserve(static_cast<size_t>(p.height) * (1 + 3 * static_cast<size_t>(p.width)));
    for (int y = 0; y < p.height; ++y) {
        raw.push_back(0);
        for (int x = 0; x < p.width; ++x) {
            const uint32_t c = p.at(x, y);
            raw.insert(raw.end(),
                       {static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)});
        }
    }
    return raw;
}

}  // namespace

Picture decode_png(const std::string &file)
{
    const auto *bytes = reinterpret_cast<const uint8_t *>(file.data());
    if (file.size() < 8 || std::memcmp(bytes, signature, 8) != 0)
        bad("no PNG signature");
    Picture pic;
    int channels = 0;
    std::vector<uint8_t> z;
    bool ended = false;
    for (size_t at = 8; !ended;) {
        // Length, type and checksum take 12 bytes. at never passes the file size, as each step is
        // bounded by the check below, so the subtraction cannot wrap.
        if (file.size() - at < 12)
            bad("file ends inside a chunk");
        const uint32_t len = be32(bytes + at);
        if (len > file.size() - at - 12)
            bad("chunk longer than the file");
        const uint8_t *type = bytes + at + 4, *data = bytes + at + 8;
        if (be32(data + len) != crc32(type, len + 4))
            bad("chunk checksum does not match");
        const std::string name(reinterpret_cast<const char *>(type), 4);
        if (name == "IHDR") {
            if (len != 13)
                bad("IHDR of the wrong size");
            // A size of 2^31 or more turns negative in the cast and is caught by the range check.
            pic.width = static_cast<int>(be32(data));
            pic.height = static_cast<int>(be32(data + 4));
            // Large enough for any screen here; a bound before the allocation.
            if (pic.width <= 0 || pic.height <= 0 || pic.width > 8192 || pic.height > 8192)
                bad("picture size out of range");
            // In order: bit depth, colour type (2 is RGB, 6 is RGBA), compression, filter method
            // and interlacing.
            if (data[8] != 8 || (data[9] != 2 && data[9] != 6) || data[10] != 0 || data[11] != 0 || data[12] != 0)
                bad("only non-interlaced 8-bit RGB and RGBA are read");
            channels = data[9] == 2 ? 3 : 4;
        } else if (name == "IDAT") {
            // The IDAT chunks are pieces of one zlib stream cut at arbitrary places, so they are
            // joined before inflating.
            z.insert(z.end(), data, data + len);
        } else if (name == "IEND") {
            ended = true;
        } else if ((type[0] & 0x20) == 0) {
            bad("unknown critical chunk " + name);
        }
        at += 12 + len;
    }
    if (channels == 0)
        bad("no IHDR");
    const size_t stride = static_cast<size_t>(pic.width) * channels;
    // Each row has a filter byte before its samples: 2 by 3 pixels in RGB give a stride of 6 and a
    // limit of 21. zlib_inflate refuses more than this, so only too little is left to check.
    const size_t limit = static_cast<size_t>(pic.height) * (stride + 1);
    std::vector<uint8_t> raw = zlib_inflate(z, limit);
    if (raw.size() != limit)
        bad("image data shorter than the picture");

    pic.rgb.resize(static_cast<size_t>(pic.width) * pic.height);
    // The filters treat the row above the first as zeros.
    std::vector<uint8_t> prev(stride, 0), cur(stride);
    for (int y = 0; y < pic.height; ++y) {
        const uint8_t *row = &raw[static_cast<size_t>(y) * (stride + 1)];
        const uint8_t filter = row[0];
        for (size_t i = 0; i < stride; ++i) {
            // a is the same channel one pixel to the left, b the one above and c the one above
            // left, all already unfiltered. Left of the first pixel they count as 0.
            const uint8_t a = i >= static_cast<size_t>(channels) ? cur[i - channels] : 0;
            const uint8_t b = prev[i];
            const uint8_t c = i >= static_cast<size_t>(channels) ? prev[i - channels] : 0;
            uint8_t v = row[1 + i];
            switch (filter) {
            case 0:
                break;
            case 1:
                v = static_cast<uint8_t>(v + a);
                break;
            case 2:
                v = static_cast<uint8_t>(v + b);
                break;
            case 3:
                // The sum is an int and keeps its ninth bit: 200 and 100 average to 150. Only the
                // final addition wraps modulo 256.
                v = static_cast<uint8_t>(v + (a + b) / 2);
                break;
            case 4:
                v = static_cast<uint8_t>(v + paeth(a, b, c));
                break;
            default:
                bad("invalid row filter");
            }
            cur[i] = v;
        }
        for (int x = 0; x < pic.width; ++x) {
            const uint8_t *px = &cur[static_cast<size_t>(x) * channels];
            pic.rgb[static_cast<size_t>(y) * pic.width + x] = uint32_t{px[0]} << 16 | uint32_t{px[1]} << 8 | px[2];
        }
        // The finished row becomes the one above; the old buffer is fully overwritten in the next
        // round.
        prev.swap(cur);
    }
    return pic;
}

Picture read_png(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot open " + path.string());
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Decoding errors know nothing of the file, so the path is put in front here.
    try {
        return decode_png(bytes);
    } catch (const std::runtime_error &e) {
        throw std::runtime_error(path.string() + ": " + e.what());
    }
}

std::string encode_png_stored(const Picture &p)
{
    const std::vector<uint8_t> raw = raw_rows(p);
    std::string z = "\x78\x01";
    // The at == 0 case gives an empty picture its one final block, which the stream needs to end.
    for (size_t at = 0; at < raw.size() || at == 0;) {
        // A stored block's length has 16 bits. 70000 bytes become a block of 65535 and a last one
        // of 4465.
        const size_t n = std::min<size_t>(raw.size() - at, 65535);
        const bool last = at + n == raw.size();
        z.push_back(last ? 1 : 0);
        z.push_back(static_cast<char>(n));
        z.push_back(static_cast<char>(n >> 8));
        z.push_back(static_cast<char>(~n));
        z.push_back(static_cast<char>(~n >> 8));
        z.append(reinterpret_cast<const char *>(raw.data() + at), n);
        at += n;
        if (last)
            break;
    }
    put_be32(z, adler32(raw.data(), raw.size()));

    std::string header;
    put_be32(header, static_cast<uint32_t>(p.width));
    put_be32(header, static_cast<uint32_t>(p.height));
    // The explicit length keeps the zero bytes, at which a plain C string would end.
    header += std::string("\x08\x02\x00\x00\x00", 5);
    std::string out(reinterpret_cast<const char *>(signature), 8);
    put_chunk(out, "IHDR", header);
    put_chunk(out, "IDAT", z);
    put_chunk(out, "IEND", "");
    return out;
}

void write_png(const std::filesystem::path &path, const Picture &p)
{
#ifdef BOARDSIM_HAVE_PNG
    // Through the simulator's own writer, as its screenshots are.
    std::vector<uint8_t> rgb;
    rgb.reserve(p.rgb.size() * 3);
    for (uint32_t c : p.rgb)
        rgb.insert(rgb.end(), {static_cast<uint8_t>(c >> 16), static_cast<uint8_t>(c >> 8), static_cast<uint8_t>(c)});
    write_rgb_png(path.string(), static_cast<unsigned>(p.width), static_cast<unsigned>(p.height), rgb);
#else
    const std::string bytes = encode_png_stored(p);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    // Flushing brings out write errors before the stream closes, and a failed open shows up here
    // as well.
    if (!out.flush())
        throw std::runtime_error("cannot write " + path.string());
#endif
}

}  // namespace boardsim
