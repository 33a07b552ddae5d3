// A program that never ends: the harness's time limit must end it and report failure.
#include <windows.h>

int main() {
    Sleep(INFINITE);
    return 0;
}
