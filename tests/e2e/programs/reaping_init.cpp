// The first process of a test's PID namespace, doing what init does there: it reaps every
// process orphaned into it, so a killed Core and its proxy core do not linger as zombies
// that the next Core scan cannot read.
#include <sys/wait.h>
#include <unistd.h>

int main() {
  for (;;) {
    if (::waitpid(-1, nullptr, 0) < 0) ::usleep(50'000);
  }
}
