// qo: the Morvane command-line tool.
#include <cstdio>

int main() {
  std::fputs("qo: the Morvane CLI\n", stdout);
  return 0;
}
