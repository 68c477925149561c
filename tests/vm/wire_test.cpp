// The control protocol's shared pieces, on the host: the line reader both
// sides read their channels with, and how fields and words are written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "vm/agent/wire.h"

namespace {

using vm_wire::LineReader;

// Every line the reader gives for chunks fed one after another.
std::vector<std::string> lines_of(LineReader &reader, const std::vector<std::string> &chunks)
{
    std::vector<std::string> out;
    for (const std::string &chunk : chunks) {
        reader.feed(chunk);
        while (auto line = reader.line())
            out.push_back(*line);
    }
    return out;
}

struct LinesCase {
    const char *what;
    std::vector<std::string> chunks;
    std::vector<std::string> lines;
    size_t left;  // bytes still waiting for their newline
};

TEST(LineReader, GivesEachLineOnceItsNewlineIsIn)
{
    using namespace std::string_literals;
    const LinesCase cases[] = {
        {"a line over several reads", {"he", "ll", "o\n"}, {"hello"}, 0},
        {"the newline a read of its own", {"abc", "\n"}, {"abc"}, 0},
        {"several lines in one read", {"a\nbb\nccc\n"}, {"a", "bb", "ccc"}, 0},
        {"a read ending inside a line", {"one\ntw", "o\nthr", "ee\n"}, {"one", "two", "three"}, 0},
        {"empty lines", {"\n\nx\n"}, {"", "", "x"}, 0},
        {"a last line without newline waits", {"a\nbc"}, {"a"}, 2},
        {"any byte but the newline is the line's", {"a\r\0b\t \n"s}, {"a\r\0b\t "s}, 0},
    };
    for (const LinesCase &c : cases) {
        LineReader reader;
        EXPECT_EQ(lines_of(reader, c.chunks), c.lines) << c.what;
        EXPECT_EQ(reader.pending(), c.left) << c.what;
    }
}

TEST(LineReader, CutsALineLongerThanItsLimitIntoPieces)
{
    const LinesCase cases[] = {
        {"as long as the limit: whole", {"abcd\n"}, {"abcd"}, 0},
        {"as long as the limit, no newline yet: it may still end there", {"abcd"}, {}, 4},
        {"one byte over, no newline yet", {"abcde"}, {"abcd"}, 1},
        {"pieces, then the rest as a line", {"abcdefghij\nk\n"}, {"abcd", "efgh", "ij", "k"}, 0},
        {"fed a byte at a time", {"a", "b", "c", "d", "e", "f", "\n"}, {"abcd", "ef"}, 0},
    };
    for (const LinesCase &c : cases) {
        LineReader reader(4);
        EXPECT_EQ(lines_of(reader, c.chunks), c.lines) << c.what;
        EXPECT_EQ(reader.pending(), c.left) << c.what;
    }
}

// A carried file: its line, then its bytes by count (newlines among them,
// more than a line's limit), then the next line.
TEST(LineReader, TakesCountedBytesAfterALine)
{
    LineReader reader(4);
    reader.feed("f 10\nab\nc");
    ASSERT_EQ(reader.line(), "f 10");
    EXPECT_EQ(reader.take(10), std::nullopt);  // not all there yet: nothing taken
    EXPECT_EQ(reader.pending(), 4u);
    reader.feed("de\nfghij\nend\n");
    EXPECT_EQ(reader.take(10), "ab\ncde\nfgh");
    EXPECT_EQ(reader.line(), "ij");
    EXPECT_EQ(reader.line(), "end");
    EXPECT_EQ(reader.take(0), "");
    EXPECT_EQ(reader.pending(), 0u);
}

TEST(LineReader, FillsFromADescriptorUntilItsEnd)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    LineReader reader;
    ASSERT_TRUE(vm_wire::write_all(fds[1], "one\ntw", 6));
    EXPECT_EQ(reader.fill(fds[0]), 6);
    EXPECT_EQ(reader.line(), "one");
    EXPECT_EQ(reader.line(), std::nullopt);
    close(fds[1]);
    EXPECT_EQ(reader.fill(fds[0]), 0);
    // The end of input makes no line of what had no newline.
    EXPECT_EQ(reader.line(), std::nullopt);
    EXPECT_EQ(reader.pending(), 2u);
    close(fds[0]);
}

TEST(Wire, WritesMessagesAndFieldsAsBothSidesReadThem)
{
    EXPECT_EQ(vm_wire::message(vm_wire::kEnd), "end");
    EXPECT_EQ(vm_wire::message(vm_wire::kTouch, 7L, 3, 0, -1), "touch 7 3 0 -1");
    EXPECT_EQ(vm_wire::message(vm_wire::led_word(3), "12.000000500", 1), "led3 12.000000500 1");
    EXPECT_EQ(vm_wire::message(vm_wire::kPut, vm_wire::hex_encode("/a b"), "644", size_t{5}), "put 2f612062 644 5");

    // Hex keeps every byte of a path or argument out of the line's spaces
    // and newlines; "-" is the empty one.
    const std::string every_byte = [] {
        std::string s;
        for (int c = 0; c < 256; ++c)
            s += static_cast<char>(c);
        return s;
    }();
    for (const std::string &s : {std::string(), std::string("a b\nc"), every_byte}) {
        const std::string hex = vm_wire::hex_encode(s);
        EXPECT_EQ(hex.find_first_not_of("0123456789abcdef-"), std::string::npos);
        EXPECT_EQ(vm_wire::hex_decode(hex), s);
    }
    EXPECT_EQ(vm_wire::hex_encode(""), "-");
}

TEST(Wire, TellsLedWordsApart)
{
    const std::pair<const char *, int> cases[] = {
        {"led1", 1}, {"led5", 5}, {"led0", 0}, {"led6", 0}, {"leds", 0}, {"led", 0}, {"led12", 0}, {"beep", 0},
    };
    for (const auto &[word, led] : cases)
        EXPECT_EQ(vm_wire::led_of_word(word), led) << word;
    for (int n = 1; n <= vm_wire::kLedCount; ++n)
        EXPECT_EQ(vm_wire::led_of_word(vm_wire::led_word(n)), n);
}

}  // namespace
