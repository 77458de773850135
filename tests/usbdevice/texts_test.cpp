/*
 * Pins the exact bytes of the error messages and trace text and the values of the exported
 * constants, so a change of wording, line end or number fails here. The checks call the text
 * functions directly and need no device.
 */
#include <gtest/gtest.h>

#include <cstdarg>

#include "trace.h"
#include "usbdevice.h"

namespace {

TEST(UsbErrorText, EachCodeHasItsExactMessage) {
    const struct {
        int code;
        const char* text;
    } cases[] = {
        {-9, "ERROR: Endpont Halted.\r\n"},     {-8, "ERROR: Overflow.\r\n"},
        {-7, "ERROR: Timeout.\r\n"},            {-4, "ERROR: Device Disconnected.\r\n"},
        {-1, "ERROR: Unknown Error.\r\n"},      {0, "ERROR: Unknown Error.\r\n"},
        {-99, "ERROR: Unknown Error.\r\n"},     {-6, "ERROR: Unknown Error.\r\n"},
    };
    for (const auto& c : cases) EXPECT_STREQ(usb_error_text(c.code), c.text) << c.code;
}

// Turns the variadic arguments into the va_list that format_trace takes. The text is kept in s
// because va_end has to run before the return.
std::string trace_text(const char* file, int line, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string s = format_trace(file, line, format, args);
    va_end(args);
    return s;
}

TEST(Trace, HeadThenMessageThenLineFeed) {
    EXPECT_EQ(trace_text("a", 7, "x=%d", 5), "\nFile: a, Line: 7\n\tx=5\n");
    // format_trace ends with a line feed of its own, so a message that already ends in \r\n gets a
    // further \n.
    EXPECT_EQ(trace_text("can/libcan", 120, "Device %d opened.\r\n", 1),
              "\nFile: can/libcan, Line: 120\n\tDevice 1 opened.\r\n\n");
    EXPECT_EQ(trace_text("f", 0, "%s", ""), "\nFile: f, Line: 0\n\t\n");
}

TEST(ExportedConstants, HaveTheirValues) {
    EXPECT_EQ(EP_INTR, 0x81);
    EXPECT_EQ(EP_DATA, 0x82);
    EXPECT_EQ(CTRL_IN, 0xC0);
    EXPECT_EQ(CTRL_OUT, 0x40);
    EXPECT_EQ(USB_RQ, 4);
    EXPECT_EQ(INTR_LENGTH, 64);
}

}  // namespace
