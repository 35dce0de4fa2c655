/* The least a worker can be: it writes its slot of the board once and waits. Built as
   answer_child with ANSWER_SIGTERM, it holds SIGTERM first and answers it with exit code 0, as
   our workers end; otherwise SIGTERM's default action ends it. It posts to the board that
   CORVANE_BOARD names, as the workers do (ChannelMessage without it). */
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
#ifdef ANSWER_SIGTERM
    sigset_t terminate;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    sigprocmask(SIG_BLOCK, &terminate, NULL);
#endif
    const int channel = argc > 2 ? atoi(argv[2]) : 0;
    const char* named = getenv("CORVANE_BOARD");
    char path[256];
    snprintf(path, sizeof path, "/%s", named != NULL && *named != '\0' ? named : "ChannelMessage");
    const int fd = shm_open(path, O_RDWR, 0);
    if (fd < 0) return 1;
    char* board = mmap(NULL, 200 * 512, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (board == MAP_FAILED) return 1;
    snprintf(board + channel * 512, 512, "[CH %03d]ARS Wait....0", channel);
    munmap(board, 200 * 512);
#ifdef ANSWER_SIGTERM
    const struct timespec second = {1, 0};
    for (;;)
        if (sigtimedwait(&terminate, NULL, &second) == SIGTERM) _exit(0);
#else
    for (;;) pause();
#endif
}
