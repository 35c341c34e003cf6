// The executable's entry. The desktop application is still being assembled; until then the
// program says so and exits.
#include <cstdio>

int main() {
  std::puts("pordavix: the desktop application is not built yet");
  return 0;
}
