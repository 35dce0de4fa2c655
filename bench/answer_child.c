/* The least a worker can be that ends as ours do when asked: it holds SIGTERM, writes its slot
   of the board once, and answers SIGTERM by exiting with code 0. */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    sigprocmask(SIG_BLOCK, &terminate, NULL);
    const int channel = argc > 2 ? atoi(argv[2]) : 0;
    const int fd = shm_open("/ChannelMessage", O_RDWR, 0);
    if (fd < 0) return 1;
    char* board = mmap(NULL, 200 * 512, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (board == MAP_FAILED) return 1;
    snprintf(board + channel * 512, 512, "[CH %03d]ARS Wait....0", channel);
    munmap(board, 200 * 512);
    const struct timespec second = {1, 0};
    for (;;)
        if (sigtimedwait(&terminate, NULL, &second) == SIGTERM) _exit(0);
}
