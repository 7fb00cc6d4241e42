// Every export of the Rtl, exception, debug-output, firmware, settings, Av,
// device and Xc modules called with arguments that are all 0 and then all
// 0xFFFFFFF0 (bad pointers, huge lengths): none may fault, and each removes
// exactly its own arguments from the guest stack.
#include <gtest/gtest.h>

#include "kernel/Dispatch.h"
#include "tests/kernel/RtlExportHarness.h"

namespace {

using kestrel_test::ExportTest;

struct StackRow { uint32_t ordinal; uint32_t popped; };

// popped = 4 for the return address plus 4 per stack argument word (cdecl: 4).
const StackRow kRows[] = {
    {320, 12}, {284, 16}, {285, 16}, {298, 16}, {268, 16}, {307, 4}, {318, 4}, {281, 16}, {282, 20}, {283, 24},
    {296, 8}, {275, 8}, {272, 12}, {273, 12}, {317, 12}, {314, 16}, {276, 16}, {274, 12}, {287, 8}, {271, 16},
    {280, 16}, {261, 12}, {262, 12}, {263, 12}, {299, 24}, {310, 24}, {315, 24}, {300, 16}, {311, 16}, {267, 16},
    {309, 16}, {292, 20}, {293, 16}, {289, 12}, {290, 12}, {260, 16}, {308, 16}, {286, 8}, {270, 16}, {279, 16},
    {316, 8}, {313, 8}, {269, 16}, {301, 8}, {288, 12}, {266, 20}, {319, 16}, {53, 4}, {52, 4}, {54, 4}, {55, 4},
    {51, 8}, {58, 4}, {57, 4}, {56, 4},
    {8, 4}, {362, 4}, {361, 4}, {5, 4}, {6, 8}, {264, 20}, {312, 20},
    {358, 4}, {47, 12}, {24, 24}, {29, 20}, {1, 4}, {4, 8}, {3, 28}, {2, 20}, {35, 4}, {37, 8}, {36, 4}, {46, 28},
    {366, 8}, {365, 4}, {252, 8}, {253, 12}, {90, 8}, {91, 8}, {248, 12}, {251, 4}, {65, 28}, {74, 12}, {62, 32},
    {85, 24}, {84, 36}, {83, 16}, {81, 8}, {359, 8}, {86, 4}, {87, 4},
    {335, 8}, {336, 16}, {337, 12}, {340, 32}, {338, 16}, {339, 16}, {349, 32}, {346, 12}, {347, 16}, {345, 24},
    {344, 16},
};

class RtlExportStackTest : public ExportTest {};

TEST_F(RtlExportStackTest, ZeroAndBadArgumentsNeverFaultAndPopExactly) {
  ctx.fsBase = kArea;  // an exception chain that ends at once
  kernel::WriteU32(kArea, 0xFFFFFFFF);
  for (uint32_t fill : {0u, 0xFFFFFFF0u}) {
    for (const StackRow& row : kRows) {
      SCOPED_TRACE(testing::Message() << "ordinal " << row.ordinal << " fill " << std::hex << fill);
      const uint32_t saved = ctx.esp;
      const auto r = Call(row.ordinal, {fill, fill, fill, fill, fill, fill, fill, fill}, fill, fill);
      EXPECT_EQ(r.popped, row.popped);
      EXPECT_EQ(ctx.esp, saved);
      EXPECT_EQ(kernel::ReadU32(kArea), 0xFFFFFFFFu);
    }
  }
}

}  // namespace
