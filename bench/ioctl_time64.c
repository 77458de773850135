/* A C library built for 64-bit time on a 32-bit processor sends a program's
 * ioctl() calls to __ioctl_time64, which the emulation's preload (umockdev
 * 0.17) does not wrap: the program's own requests on emulated device nodes
 * (the input nodes' EVIOCGBIT, say) would reach the machine's kernel. This
 * preload, put after the emulation's, hands them to ioctl(), the
 * emulation's wrapper, which passes every request on a node it does not
 * emulate to the kernel. The requests the programs make carry no time
 * fields, so nothing needs converting. Preloaded by 32-bit builds only;
 * the machine's own build of it is a twin for the machine's own programs. */
#include <stdarg.h>
#include <sys/ioctl.h>

int bench_ioctl_time64(int fd, unsigned long request, ...) __asm__("__ioctl_time64");

int bench_ioctl_time64(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    return ioctl(fd, request, arg);
}
