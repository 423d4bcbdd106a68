// The application's entry point: command line, start-up sequence and the top-level failure.
#include <cstdio>

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  std::puts("ぺるかろ");
  return 0;
}
