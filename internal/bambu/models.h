// The model table, shared by the link and the build-time HMS table maker.
#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace tarvo::bambu {

// Serial prefix to model name; the first prefix that begins the serial wins.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kSerialModels{{
    {"00M", "X1C"},
    {"00W", "X1"},
    {"03W", "X1E"},
    {"01S", "P1P"},
    {"01P", "P1S"},
    {"030", "A1 mini"},
    {"039", "A1"},
    {"094", "H2D"},
    {"22E", "P2S"},
}};

// Model name to the code the printers announce, tried in this order.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kModelCodes{{
    {"A1", "N2S"},
    {"A1 mini", "N1"},
    {"P1P", "C11"},
    {"P1S", "C12"},
    {"X1C", "BL-P001"},
    {"X1", "BL-P002"},
    {"X1E", "C13"},
    {"H2D", "O1D"},
    {"P2S", "N7"},
}};

// Serial prefixes that carry HMS texts of their own.
inline constexpr std::array<std::string_view, 7> kHmsPrefixes{"00M", "01P", "030", "039", "03W", "094", "22E"};

}  // namespace tarvo::bambu
