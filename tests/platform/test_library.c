/* A library for the loader tests to load. */
int platform_test_answer(void) {
    return 42;
}
