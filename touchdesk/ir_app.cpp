// The infrared application's start-up and the step that lets a learned
// handheld remote drive touchdesk: the link, the code store and the screens
// come together here, so none of them calls into another's start-up.
#include <cstdio>

#include "ir_state.h"

void ir_app_init()
{
    ir_fd = ir_port_open();
    if (ir_fd < 0)
        perror("ttySAC1");

    ir_store_init();
    ir_screens_init();
    printf("IR app init OK\n");
}

int ir_poll(int *key)
{
    IrCode code{};
    if (!ir_poll_3bytes(&code))
        return 0;
    const int k = ir_recv_match(code);
    if (k < 0)
        return 0;
    if (key)
        *key = k;
    printf("IR remote: btn[%d] %02X%02X%02X\n", k, code.bytes[0], code.bytes[1], code.bytes[2]);
    return 1;
}
