// The status read of an item whose volume check has just looked it up.
//
// The volume check already took the item's stat, so the read starts with the
// attribute: a read that succeeds shows the item is there, and only a read
// that fails is followed by the existence test, which tells a missing item
// from one whose attribute cannot be read. The answer is the one
// BrindleVaultFinderSync::getPinningStatusForURL gives: "invalid" when
// nothing exists at the path or the value is not UTF-8, "unpinned" when the
// value cannot be read.
//
// Threading: any thread.
#pragma once

#include <string>

namespace bv {

std::string readPinningStatusOfCheckedItem(const std::string& path);

}  // namespace bv
