/* The least a child can be: it waits until a signal ends it. */
#include <unistd.h>

int main(void) {
    for (;;) pause();
}
