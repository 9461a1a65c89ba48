// The app group whose shared container the extension and its companion
// application exchange files through.
#pragma once

namespace bv {

inline constexpr char kAppGroupIdentifier[] = "group.kesto.brindlevaultfastcopy";

}  // namespace bv
