// The streaming copies of the processor layer (cpu.h) for i386: whole
// functions in assembly, since the module is built without SSE registers
// (cdecl: destination, then source, on the stack). Included by exactly one
// source of each program: the target's processor layer, and the 32-bit
// test program's stand-in of it.
#pragma once

asm(R"(
    .text
    .globl cpu_stream_copy64
    .type cpu_stream_copy64, @function
cpu_stream_copy64:
    movl 4(%esp), %edx
    movl 8(%esp), %eax
    movntdqa (%eax), %xmm0
    movntdqa 16(%eax), %xmm1
    movntdqa 32(%eax), %xmm2
    movntdqa 48(%eax), %xmm3
    movdqa %xmm0, (%edx)
    movdqa %xmm1, 16(%edx)
    movdqa %xmm2, 32(%edx)
    movdqa %xmm3, 48(%edx)
    ret
    .size cpu_stream_copy64, .-cpu_stream_copy64

    .globl cpu_stream_copy16
    .type cpu_stream_copy16, @function
cpu_stream_copy16:
    movl 4(%esp), %edx
    movl 8(%esp), %eax
    movntdqa (%eax), %xmm0
    movdqa %xmm0, (%edx)
    ret
    .size cpu_stream_copy16, .-cpu_stream_copy16

    .globl cpu_stream_copy64_unaligned
    .type cpu_stream_copy64_unaligned, @function
cpu_stream_copy64_unaligned:
    movl 4(%esp), %edx
    movl 8(%esp), %eax
    movntdqa (%eax), %xmm0
    movntdqa 16(%eax), %xmm1
    movntdqa 32(%eax), %xmm2
    movntdqa 48(%eax), %xmm3
    movdqu %xmm0, (%edx)
    movdqu %xmm1, 16(%edx)
    movdqu %xmm2, 32(%edx)
    movdqu %xmm3, 48(%edx)
    ret
    .size cpu_stream_copy64_unaligned, .-cpu_stream_copy64_unaligned

    .globl cpu_stream_copy16_unaligned
    .type cpu_stream_copy16_unaligned, @function
cpu_stream_copy16_unaligned:
    movl 4(%esp), %edx
    movl 8(%esp), %eax
    movntdqa (%eax), %xmm0
    movdqu %xmm0, (%edx)
    ret
    .size cpu_stream_copy16_unaligned, .-cpu_stream_copy16_unaligned
)");
