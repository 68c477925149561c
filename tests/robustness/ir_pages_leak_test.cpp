// Leaks over infrared page visits: touchdesk opens and leaves the Send,
// Receive and Learn pages many times from its menu; afterwards it holds no
// more descriptors and (plain build) no more memory than after the first
// visit of each.
#include <iostream>

#include "desk.h"

using namespace robust;

TEST(IrPagesLeak, VisitingEachPageLeavesNoDescriptorOrMemoryBehind)
{
    struct Page {
        int x;
        const char *title;
    };
    constexpr Page pages[] = {{160, "=== Send ==="}, {320, "=== Receive ==="}, {480, "=== Learn · Send ==="}};
    constexpr int visits = 100;

    Desk desk;
    ASSERT_NO_FATAL_FAILURE(desk.start());
    auto &board = desk.board();
    ASSERT_TRUE(open_ir_menu(board));
    const auto visit = [&](const Page &page) {
        board.tap(page.x, 260);
        ASSERT_TRUE(board.wait_line(page.title)) << page.title;
        board.tap(400, 20);  // the top bar leaves the page
        ASSERT_TRUE(board.wait_line("[Send] [Recv] [Learn] [Back]")) << "leaving " << page.title;
    };
    for (const Page &page : pages)
        ASSERT_NO_FATAL_FAILURE(visit(page));
    const long mem0 = desk.memory_kib(), fds0 = desk.fd_count();
    ASSERT_GE(mem0, 0) << "the program's memory cannot be told from the emulator's";

    for (int i = 0; i < visits; ++i)
        for (const Page &page : pages)
            ASSERT_NO_FATAL_FAILURE(visit(page)) << "round " << i;
    const long mem1 = desk.memory_kib(), fds1 = desk.fd_count();

    std::cout << "[ figures  ] " << visits << " visits of each page; " << desk.memory_name() << " " << mem0 << " -> "
              << mem1 << " KiB; descriptors " << fds0 << " -> " << fds1 << "\n";
    EXPECT_EQ(fds1, fds0);
#ifndef __SANITIZE_ADDRESS__
    // A sanitized program keeps freed blocks in quarantine; only the plain
    // build's memory says anything about leaks.
    EXPECT_LT(mem1 - mem0, 256) << desk.memory_name() << " grew";
#endif
    board.tap(640, 260);  // Back: the program is still answering
    EXPECT_TRUE(board.wait_line("IR exit"));
    EXPECT_TRUE(desk.desktop_shown(Millis(3000)));
}
