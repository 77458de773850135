/*
 * Runs the linked tests, setting up the bench before GoogleTest.
 */
#include <gtest/gtest.h>

#include "bench.h"

int main(int argc, char** argv) {
    bench::init(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
