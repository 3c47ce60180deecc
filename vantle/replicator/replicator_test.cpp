#include <gtest/gtest.h>

#include "vantle/replicator/block_content.h"

namespace vantle {
namespace {

TEST(BlockContent, Placeholder) { SUCCEED(); }

}  // namespace
}  // namespace vantle
