// A program that crashes: it reads through a null pointer. Run under the Wine harness it must end
// with a non-zero status (the exception code's low byte, 5) instead of hanging in Wine's crash
// dialog or exiting 0.
#include <cstdio>

int main() {
    std::puts("about to read through a null pointer");
    std::fflush(stdout);
    // volatile, so that the compiler keeps the read it could otherwise prove undefined and drop.
    volatile int* p = nullptr;
    return *p;
}
