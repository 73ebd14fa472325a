#pragma once
// Parameter lists of library entry points written as one parenthesised list of types, as the
// entry-point tables (the motion card's, the cameras') give them. Code that defines an entry
// point needs names for them: ENTRY_PARAMS((int32_t, double)) gives "int32_t a1, double a2",
// ENTRY_ARGS((int32_t, double)) gives "a1, a2", and () gives nothing. Up to ten parameters.
// ENTRY_NAME_ARGS("f", (int32_t, double)) gives "\"f\", a1, a2": a name followed by the arguments.
// Plain preprocessor only, so the stand-in libraries can share it.
#define ENTRY_NARGS_(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, N, ...) N
#define ENTRY_NARGS(...) ENTRY_NARGS_(__VA_ARGS__ __VA_OPT__(, ) 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0)
#define ENTRY_CAT_(a, b) a##b
#define ENTRY_CAT(a, b) ENTRY_CAT_(a, b)
#define ENTRY_P0()
#define ENTRY_P1(t1) t1 a1
#define ENTRY_P2(t1, t2) ENTRY_P1(t1), t2 a2
#define ENTRY_P3(t1, t2, t3) ENTRY_P2(t1, t2), t3 a3
#define ENTRY_P4(t1, t2, t3, t4) ENTRY_P3(t1, t2, t3), t4 a4
#define ENTRY_P5(t1, t2, t3, t4, t5) ENTRY_P4(t1, t2, t3, t4), t5 a5
#define ENTRY_P6(t1, t2, t3, t4, t5, t6) ENTRY_P5(t1, t2, t3, t4, t5), t6 a6
#define ENTRY_P7(t1, t2, t3, t4, t5, t6, t7) ENTRY_P6(t1, t2, t3, t4, t5, t6), t7 a7
#define ENTRY_P8(t1, t2, t3, t4, t5, t6, t7, t8) ENTRY_P7(t1, t2, t3, t4, t5, t6, t7), t8 a8
#define ENTRY_P9(t1, t2, t3, t4, t5, t6, t7, t8, t9) ENTRY_P8(t1, t2, t3, t4, t5, t6, t7, t8), t9 a9
#define ENTRY_P10(t1, t2, t3, t4, t5, t6, t7, t8, t9, t10) \
  ENTRY_P9(t1, t2, t3, t4, t5, t6, t7, t8, t9), t10 a10
#define ENTRY_A0()
#define ENTRY_A1(t1) a1
#define ENTRY_A2(t1, t2) a1, a2
#define ENTRY_A3(t1, t2, t3) a1, a2, a3
#define ENTRY_A4(t1, t2, t3, t4) a1, a2, a3, a4
#define ENTRY_A5(t1, t2, t3, t4, t5) a1, a2, a3, a4, a5
#define ENTRY_A6(t1, t2, t3, t4, t5, t6) a1, a2, a3, a4, a5, a6
#define ENTRY_A7(t1, t2, t3, t4, t5, t6, t7) a1, a2, a3, a4, a5, a6, a7
#define ENTRY_A8(t1, t2, t3, t4, t5, t6, t7, t8) a1, a2, a3, a4, a5, a6, a7, a8
#define ENTRY_A9(t1, t2, t3, t4, t5, t6, t7, t8, t9) a1, a2, a3, a4, a5, a6, a7, a8, a9
#define ENTRY_A10(t1, t2, t3, t4, t5, t6, t7, t8, t9, t10) a1, a2, a3, a4, a5, a6, a7, a8, a9, a10
#define ENTRY_PARAMS_(...) ENTRY_CAT(ENTRY_P, ENTRY_NARGS(__VA_ARGS__))(__VA_ARGS__)
#define ENTRY_ARGS_(...) ENTRY_CAT(ENTRY_A, ENTRY_NARGS(__VA_ARGS__))(__VA_ARGS__)
#define ENTRY_PARAMS(params) ENTRY_PARAMS_ params
#define ENTRY_ARGS(params) ENTRY_ARGS_ params
#define ENTRY_NAME_ARGS_(text, ...) text __VA_OPT__(, ) __VA_ARGS__
#define ENTRY_NAME_ARGS(text, params) ENTRY_NAME_ARGS_(text, ENTRY_ARGS(params))
