/*
 * Turns operands into text for the Sprintf, Sprint, Sprintln and Errorf families. A format is
 * walked by FmtAccess::Printf, which gathers flags, width and precision into a FormatState and
 * hands each operand to PrintArg; that calls the operand's own format function, which comes back
 * through the fmt_internal functions to the integer, float and text writers here. All of them
 * append to the one string the FormatState points to and read the same flags, so a writer that
 * changes a flag for its own needs puts it back. Mistakes in a format do not fail the call but
 * appear in the output as "%!" notes. The quoting functions and the table of printable characters
 * also serve the public Quote, QuoteToASCII and IsPrint.
 */
#include "base/fmt.h"

#include <cxxabi.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>

#include "base/fatal.h"
#include "base/utf8.h"

namespace base {
namespace {

// Index 16, past the sixteen digits, holds the letter of the hexadecimal prefix. Writers take
// digits and prefix from the same table, so the case of both always agrees.
constexpr std::string_view kLowerDigits = "0123456789abcdefx";
constexpr std::string_view kUpperDigits = "0123456789ABCDEFX";
constexpr std::string_view kNil = "<nil>";

// Printable characters: letters, marks, numbers, punctuation, symbols and
// the ASCII space, as closed ranges (Unicode 15.0).
struct RuneRange {
  // Both ends belong to the range; a single character has lo equal to hi.
  char32_t lo, hi;
};
// The ranges must stay in ascending order and must not overlap, because IsPrint finds its range by
// binary search.
constexpr RuneRange kPrintable[] = {
    {0x0020, 0x007E},   {0x00A1, 0x00AC},   {0x00AE, 0x0377},   {0x037A, 0x037F},
    {0x0384, 0x038A},   {0x038C, 0x038C},   {0x038E, 0x03A1},   {0x03A3, 0x052F},
    {0x0531, 0x0556},   {0x0559, 0x058A},   {0x058D, 0x058F},   {0x0591, 0x05C7},
    {0x05D0, 0x05EA},   {0x05EF, 0x05F4},   {0x0606, 0x061B},   {0x061D, 0x06DC},
    {0x06DE, 0x070D},   {0x0710, 0x074A},   {0x074D, 0x07B1},   {0x07C0, 0x07FA},
    {0x07FD, 0x082D},   {0x0830, 0x083E},   {0x0840, 0x085B},   {0x085E, 0x085E},
    {0x0860, 0x086A},   {0x0870, 0x088E},   {0x0898, 0x08E1},   {0x08E3, 0x0983},
    {0x0985, 0x098C},   {0x098F, 0x0990},   {0x0993, 0x09A8},   {0x09AA, 0x09B0},
    {0x09B2, 0x09B2},   {0x09B6, 0x09B9},   {0x09BC, 0x09C4},   {0x09C7, 0x09C8},
    {0x09CB, 0x09CE},   {0x09D7, 0x09D7},   {0x09DC, 0x09DD},   {0x09DF, 0x09E3},
    {0x09E6, 0x09FE},   {0x0A01, 0x0A03},   {0x0A05, 0x0A0A},   {0x0A0F, 0x0A10},
    {0x0A13, 0x0A28},   {0x0A2A, 0x0A30},   {0x0A32, 0x0A33},   {0x0A35, 0x0A36},
    {0x0A38, 0x0A39},   {0x0A3C, 0x0A3C},   {0x0A3E, 0x0A42},   {0x0A47, 0x0A48},
    {0x0A4B, 0x0A4D},   {0x0A51, 0x0A51},   {0x0A59, 0x0A5C},   {0x0A5E, 0x0A5E},
    {0x0A66, 0x0A76},   {0x0A81, 0x0A83},   {0x0A85, 0x0A8D},   {0x0A8F, 0x0A91},
    {0x0A93, 0x0AA8},   {0x0AAA, 0x0AB0},   {0x0AB2, 0x0AB3},   {0x0AB5, 0x0AB9},
    {0x0ABC, 0x0AC5},   {0x0AC7, 0x0AC9},   {0x0ACB, 0x0ACD},   {0x0AD0, 0x0AD0},
    {0x0AE0, 0x0AE3},   {0x0AE6, 0x0AF1},   {0x0AF9, 0x0AFF},   {0x0B01, 0x0B03},
    {0x0B05, 0x0B0C},   {0x0B0F, 0x0B10},   {0x0B13, 0x0B28},   {0x0B2A, 0x0B30},
    {0x0B32, 0x0B33},   {0x0B35, 0x0B39},   {0x0B3C, 0x0B44},   {0x0B47, 0x0B48},
    {0x0B4B, 0x0B4D},   {0x0B55, 0x0B57},   {0x0B5C, 0x0B5D},   {0x0B5F, 0x0B63},
    {0x0B66, 0x0B77},   {0x0B82, 0x0B83},   {0x0B85, 0x0B8A},   {0x0B8E, 0x0B90},
    {0x0B92, 0x0B95},   {0x0B99, 0x0B9A},   {0x0B9C, 0x0B9C},   {0x0B9E, 0x0B9F},
    {0x0BA3, 0x0BA4},   {0x0BA8, 0x0BAA},   {0x0BAE, 0x0BB9},   {0x0BBE, 0x0BC2},
    {0x0BC6, 0x0BC8},   {0x0BCA, 0x0BCD},   {0x0BD0, 0x0BD0},   {0x0BD7, 0x0BD7},
    {0x0BE6, 0x0BFA},   {0x0C00, 0x0C0C},   {0x0C0E, 0x0C10},   {0x0C12, 0x0C28},
    {0x0C2A, 0x0C39},   {0x0C3C, 0x0C44},   {0x0C46, 0x0C48},   {0x0C4A, 0x0C4D},
    {0x0C55, 0x0C56},   {0x0C58, 0x0C5A},   {0x0C5D, 0x0C5D},   {0x0C60, 0x0C63},
    {0x0C66, 0x0C6F},   {0x0C77, 0x0C8C},   {0x0C8E, 0x0C90},   {0x0C92, 0x0CA8},
    {0x0CAA, 0x0CB3},   {0x0CB5, 0x0CB9},   {0x0CBC, 0x0CC4},   {0x0CC6, 0x0CC8},
    {0x0CCA, 0x0CCD},   {0x0CD5, 0x0CD6},   {0x0CDD, 0x0CDE},   {0x0CE0, 0x0CE3},
    {0x0CE6, 0x0CEF},   {0x0CF1, 0x0CF3},   {0x0D00, 0x0D0C},   {0x0D0E, 0x0D10},
    {0x0D12, 0x0D44},   {0x0D46, 0x0D48},   {0x0D4A, 0x0D4F},   {0x0D54, 0x0D63},
    {0x0D66, 0x0D7F},   {0x0D81, 0x0D83},   {0x0D85, 0x0D96},   {0x0D9A, 0x0DB1},
    {0x0DB3, 0x0DBB},   {0x0DBD, 0x0DBD},   {0x0DC0, 0x0DC6},   {0x0DCA, 0x0DCA},
    {0x0DCF, 0x0DD4},   {0x0DD6, 0x0DD6},   {0x0DD8, 0x0DDF},   {0x0DE6, 0x0DEF},
    {0x0DF2, 0x0DF4},   {0x0E01, 0x0E3A},   {0x0E3F, 0x0E5B},   {0x0E81, 0x0E82},
    {0x0E84, 0x0E84},   {0x0E86, 0x0E8A},   {0x0E8C, 0x0EA3},   {0x0EA5, 0x0EA5},
    {0x0EA7, 0x0EBD},   {0x0EC0, 0x0EC4},   {0x0EC6, 0x0EC6},   {0x0EC8, 0x0ECE},
    {0x0ED0, 0x0ED9},   {0x0EDC, 0x0EDF},   {0x0F00, 0x0F47},   {0x0F49, 0x0F6C},
    {0x0F71, 0x0F97},   {0x0F99, 0x0FBC},   {0x0FBE, 0x0FCC},   {0x0FCE, 0x0FDA},
    {0x1000, 0x10C5},   {0x10C7, 0x10C7},   {0x10CD, 0x10CD},   {0x10D0, 0x1248},
    {0x124A, 0x124D},   {0x1250, 0x1256},   {0x1258, 0x1258},   {0x125A, 0x125D},
    {0x1260, 0x1288},   {0x128A, 0x128D},   {0x1290, 0x12B0},   {0x12B2, 0x12B5},
    {0x12B8, 0x12BE},   {0x12C0, 0x12C0},   {0x12C2, 0x12C5},   {0x12C8, 0x12D6},
    {0x12D8, 0x1310},   {0x1312, 0x1315},   {0x1318, 0x135A},   {0x135D, 0x137C},
    {0x1380, 0x1399},   {0x13A0, 0x13F5},   {0x13F8, 0x13FD},   {0x1400, 0x167F},
    {0x1681, 0x169C},   {0x16A0, 0x16F8},   {0x1700, 0x1715},   {0x171F, 0x1736},
    {0x1740, 0x1753},   {0x1760, 0x176C},   {0x176E, 0x1770},   {0x1772, 0x1773},
    {0x1780, 0x17DD},   {0x17E0, 0x17E9},   {0x17F0, 0x17F9},   {0x1800, 0x180D},
    {0x180F, 0x1819},   {0x1820, 0x1878},   {0x1880, 0x18AA},   {0x18B0, 0x18F5},
    {0x1900, 0x191E},   {0x1920, 0x192B},   {0x1930, 0x193B},   {0x1940, 0x1940},
    {0x1944, 0x196D},   {0x1970, 0x1974},   {0x1980, 0x19AB},   {0x19B0, 0x19C9},
    {0x19D0, 0x19DA},   {0x19DE, 0x1A1B},   {0x1A1E, 0x1A5E},   {0x1A60, 0x1A7C},
    {0x1A7F, 0x1A89},   {0x1A90, 0x1A99},   {0x1AA0, 0x1AAD},   {0x1AB0, 0x1ACE},
    {0x1B00, 0x1B4C},   {0x1B50, 0x1B7E},   {0x1B80, 0x1BF3},   {0x1BFC, 0x1C37},
    {0x1C3B, 0x1C49},   {0x1C4D, 0x1C88},   {0x1C90, 0x1CBA},   {0x1CBD, 0x1CC7},
    {0x1CD0, 0x1CFA},   {0x1D00, 0x1F15},   {0x1F18, 0x1F1D},   {0x1F20, 0x1F45},
    {0x1F48, 0x1F4D},   {0x1F50, 0x1F57},   {0x1F59, 0x1F59},   {0x1F5B, 0x1F5B},
    {0x1F5D, 0x1F5D},   {0x1F5F, 0x1F7D},   {0x1F80, 0x1FB4},   {0x1FB6, 0x1FC4},
    {0x1FC6, 0x1FD3},   {0x1FD6, 0x1FDB},   {0x1FDD, 0x1FEF},   {0x1FF2, 0x1FF4},
    {0x1FF6, 0x1FFE},   {0x2010, 0x2027},   {0x2030, 0x205E},   {0x2070, 0x2071},
    {0x2074, 0x208E},   {0x2090, 0x209C},   {0x20A0, 0x20C0},   {0x20D0, 0x20F0},
    {0x2100, 0x218B},   {0x2190, 0x2426},   {0x2440, 0x244A},   {0x2460, 0x2B73},
    {0x2B76, 0x2B95},   {0x2B97, 0x2CF3},   {0x2CF9, 0x2D25},   {0x2D27, 0x2D27},
    {0x2D2D, 0x2D2D},   {0x2D30, 0x2D67},   {0x2D6F, 0x2D70},   {0x2D7F, 0x2D96},
    {0x2DA0, 0x2DA6},   {0x2DA8, 0x2DAE},   {0x2DB0, 0x2DB6},   {0x2DB8, 0x2DBE},
    {0x2DC0, 0x2DC6},   {0x2DC8, 0x2DCE},   {0x2DD0, 0x2DD6},   {0x2DD8, 0x2DDE},
    {0x2DE0, 0x2E5D},   {0x2E80, 0x2E99},   {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},
    {0x2FF0, 0x2FFB},   {0x3001, 0x303F},   {0x3041, 0x3096},   {0x3099, 0x30FF},
    {0x3105, 0x312F},   {0x3131, 0x318E},   {0x3190, 0x31E3},   {0x31F0, 0x321E},
    {0x3220, 0xA48C},   {0xA490, 0xA4C6},   {0xA4D0, 0xA62B},   {0xA640, 0xA6F7},
    {0xA700, 0xA7CA},   {0xA7D0, 0xA7D1},   {0xA7D3, 0xA7D3},   {0xA7D5, 0xA7D9},
    {0xA7F2, 0xA82C},   {0xA830, 0xA839},   {0xA840, 0xA877},   {0xA880, 0xA8C5},
    {0xA8CE, 0xA8D9},   {0xA8E0, 0xA953},   {0xA95F, 0xA97C},   {0xA980, 0xA9CD},
    {0xA9CF, 0xA9D9},   {0xA9DE, 0xA9FE},   {0xAA00, 0xAA36},   {0xAA40, 0xAA4D},
    {0xAA50, 0xAA59},   {0xAA5C, 0xAAC2},   {0xAADB, 0xAAF6},   {0xAB01, 0xAB06},
    {0xAB09, 0xAB0E},   {0xAB11, 0xAB16},   {0xAB20, 0xAB26},   {0xAB28, 0xAB2E},
    {0xAB30, 0xAB6B},   {0xAB70, 0xABED},   {0xABF0, 0xABF9},   {0xAC00, 0xD7A3},
    {0xD7B0, 0xD7C6},   {0xD7CB, 0xD7FB},   {0xF900, 0xFA6D},   {0xFA70, 0xFAD9},
    {0xFB00, 0xFB06},   {0xFB13, 0xFB17},   {0xFB1D, 0xFB36},   {0xFB38, 0xFB3C},
    {0xFB3E, 0xFB3E},   {0xFB40, 0xFB41},   {0xFB43, 0xFB44},   {0xFB46, 0xFBC2},
    {0xFBD3, 0xFD8F},   {0xFD92, 0xFDC7},   {0xFDCF, 0xFDCF},   {0xFDF0, 0xFE19},
    {0xFE20, 0xFE52},   {0xFE54, 0xFE66},   {0xFE68, 0xFE6B},   {0xFE70, 0xFE74},
    {0xFE76, 0xFEFC},   {0xFF01, 0xFFBE},   {0xFFC2, 0xFFC7},   {0xFFCA, 0xFFCF},
    {0xFFD2, 0xFFD7},   {0xFFDA, 0xFFDC},   {0xFFE0, 0xFFE6},   {0xFFE8, 0xFFEE},
    {0xFFFC, 0xFFFD},   {0x10000, 0x1000B}, {0x1000D, 0x10026}, {0x10028, 0x1003A},
    {0x1003C, 0x1003D}, {0x1003F, 0x1004D}, {0x10050, 0x1005D}, {0x10080, 0x100FA},
    {0x10100, 0x10102}, {0x10107, 0x10133}, {0x10137, 0x1018E}, {0x10190, 0x1019C},
    {0x101A0, 0x101A0}, {0x101D0, 0x101FD}, {0x10280, 0x1029C}, {0x102A0, 0x102D0},
    {0x102E0, 0x102FB}, {0x10300, 0x10323}, {0x1032D, 0x1034A}, {0x10350, 0x1037A},
    {0x10380, 0x1039D}, {0x1039F, 0x103C3}, {0x103C8, 0x103D5}, {0x10400, 0x1049D},
    {0x104A0, 0x104A9}, {0x104B0, 0x104D3}, {0x104D8, 0x104FB}, {0x10500, 0x10527},
    {0x10530, 0x10563}, {0x1056F, 0x1057A}, {0x1057C, 0x1058A}, {0x1058C, 0x10592},
    {0x10594, 0x10595}, {0x10597, 0x105A1}, {0x105A3, 0x105B1}, {0x105B3, 0x105B9},
    {0x105BB, 0x105BC}, {0x10600, 0x10736}, {0x10740, 0x10755}, {0x10760, 0x10767},
    {0x10780, 0x10785}, {0x10787, 0x107B0}, {0x107B2, 0x107BA}, {0x10800, 0x10805},
    {0x10808, 0x10808}, {0x1080A, 0x10835}, {0x10837, 0x10838}, {0x1083C, 0x1083C},
    {0x1083F, 0x10855}, {0x10857, 0x1089E}, {0x108A7, 0x108AF}, {0x108E0, 0x108F2},
    {0x108F4, 0x108F5}, {0x108FB, 0x1091B}, {0x1091F, 0x10939}, {0x1093F, 0x1093F},
    {0x10980, 0x109B7}, {0x109BC, 0x109CF}, {0x109D2, 0x10A03}, {0x10A05, 0x10A06},
    {0x10A0C, 0x10A13}, {0x10A15, 0x10A17}, {0x10A19, 0x10A35}, {0x10A38, 0x10A3A},
    {0x10A3F, 0x10A48}, {0x10A50, 0x10A58}, {0x10A60, 0x10A9F}, {0x10AC0, 0x10AE6},
    {0x10AEB, 0x10AF6}, {0x10B00, 0x10B35}, {0x10B39, 0x10B55}, {0x10B58, 0x10B72},
    {0x10B78, 0x10B91}, {0x10B99, 0x10B9C}, {0x10BA9, 0x10BAF}, {0x10C00, 0x10C48},
    {0x10C80, 0x10CB2}, {0x10CC0, 0x10CF2}, {0x10CFA, 0x10D27}, {0x10D30, 0x10D39},
    {0x10E60, 0x10E7E}, {0x10E80, 0x10EA9}, {0x10EAB, 0x10EAD}, {0x10EB0, 0x10EB1},
    {0x10EFD, 0x10F27}, {0x10F30, 0x10F59}, {0x10F70, 0x10F89}, {0x10FB0, 0x10FCB},
    {0x10FE0, 0x10FF6}, {0x11000, 0x1104D}, {0x11052, 0x11075}, {0x1107F, 0x110BC},
    {0x110BE, 0x110C2}, {0x110D0, 0x110E8}, {0x110F0, 0x110F9}, {0x11100, 0x11134},
    {0x11136, 0x11147}, {0x11150, 0x11176}, {0x11180, 0x111DF}, {0x111E1, 0x111F4},
    {0x11200, 0x11211}, {0x11213, 0x11241}, {0x11280, 0x11286}, {0x11288, 0x11288},
    {0x1128A, 0x1128D}, {0x1128F, 0x1129D}, {0x1129F, 0x112A9}, {0x112B0, 0x112EA},
    {0x112F0, 0x112F9}, {0x11300, 0x11303}, {0x11305, 0x1130C}, {0x1130F, 0x11310},
    {0x11313, 0x11328}, {0x1132A, 0x11330}, {0x11332, 0x11333}, {0x11335, 0x11339},
    {0x1133B, 0x11344}, {0x11347, 0x11348}, {0x1134B, 0x1134D}, {0x11350, 0x11350},
    {0x11357, 0x11357}, {0x1135D, 0x11363}, {0x11366, 0x1136C}, {0x11370, 0x11374},
    {0x11400, 0x1145B}, {0x1145D, 0x11461}, {0x11480, 0x114C7}, {0x114D0, 0x114D9},
    {0x11580, 0x115B5}, {0x115B8, 0x115DD}, {0x11600, 0x11644}, {0x11650, 0x11659},
    {0x11660, 0x1166C}, {0x11680, 0x116B9}, {0x116C0, 0x116C9}, {0x11700, 0x1171A},
    {0x1171D, 0x1172B}, {0x11730, 0x11746}, {0x11800, 0x1183B}, {0x118A0, 0x118F2},
    {0x118FF, 0x11906}, {0x11909, 0x11909}, {0x1190C, 0x11913}, {0x11915, 0x11916},
    {0x11918, 0x11935}, {0x11937, 0x11938}, {0x1193B, 0x11946}, {0x11950, 0x11959},
    {0x119A0, 0x119A7}, {0x119AA, 0x119D7}, {0x119DA, 0x119E4}, {0x11A00, 0x11A47},
    {0x11A50, 0x11AA2}, {0x11AB0, 0x11AF8}, {0x11B00, 0x11B09}, {0x11C00, 0x11C08},
    {0x11C0A, 0x11C36}, {0x11C38, 0x11C45}, {0x11C50, 0x11C6C}, {0x11C70, 0x11C8F},
    {0x11C92, 0x11CA7}, {0x11CA9, 0x11CB6}, {0x11D00, 0x11D06}, {0x11D08, 0x11D09},
    {0x11D0B, 0x11D36}, {0x11D3A, 0x11D3A}, {0x11D3C, 0x11D3D}, {0x11D3F, 0x11D47},
    {0x11D50, 0x11D59}, {0x11D60, 0x11D65}, {0x11D67, 0x11D68}, {0x11D6A, 0x11D8E},
    {0x11D90, 0x11D91}, {0x11D93, 0x11D98}, {0x11DA0, 0x11DA9}, {0x11EE0, 0x11EF8},
    {0x11F00, 0x11F10}, {0x11F12, 0x11F3A}, {0x11F3E, 0x11F59}, {0x11FB0, 0x11FB0},
    {0x11FC0, 0x11FF1}, {0x11FFF, 0x12399}, {0x12400, 0x1246E}, {0x12470, 0x12474},
    {0x12480, 0x12543}, {0x12F90, 0x12FF2}, {0x13000, 0x1342F}, {0x13440, 0x13455},
    {0x14400, 0x14646}, {0x16800, 0x16A38}, {0x16A40, 0x16A5E}, {0x16A60, 0x16A69},
    {0x16A6E, 0x16ABE}, {0x16AC0, 0x16AC9}, {0x16AD0, 0x16AED}, {0x16AF0, 0x16AF5},
    {0x16B00, 0x16B45}, {0x16B50, 0x16B59}, {0x16B5B, 0x16B61}, {0x16B63, 0x16B77},
    {0x16B7D, 0x16B8F}, {0x16E40, 0x16E9A}, {0x16F00, 0x16F4A}, {0x16F4F, 0x16F87},
    {0x16F8F, 0x16F9F}, {0x16FE0, 0x16FE4}, {0x16FF0, 0x16FF1}, {0x17000, 0x187F7},
    {0x18800, 0x18CD5}, {0x18D00, 0x18D08}, {0x1AFF0, 0x1AFF3}, {0x1AFF5, 0x1AFFB},
    {0x1AFFD, 0x1AFFE}, {0x1B000, 0x1B122}, {0x1B132, 0x1B132}, {0x1B150, 0x1B152},
    {0x1B155, 0x1B155}, {0x1B164, 0x1B167}, {0x1B170, 0x1B2FB}, {0x1BC00, 0x1BC6A},
    {0x1BC70, 0x1BC7C}, {0x1BC80, 0x1BC88}, {0x1BC90, 0x1BC99}, {0x1BC9C, 0x1BC9F},
    {0x1CF00, 0x1CF2D}, {0x1CF30, 0x1CF46}, {0x1CF50, 0x1CFC3}, {0x1D000, 0x1D0F5},
    {0x1D100, 0x1D126}, {0x1D129, 0x1D172}, {0x1D17B, 0x1D1EA}, {0x1D200, 0x1D245},
    {0x1D2C0, 0x1D2D3}, {0x1D2E0, 0x1D2F3}, {0x1D300, 0x1D356}, {0x1D360, 0x1D378},
    {0x1D400, 0x1D454}, {0x1D456, 0x1D49C}, {0x1D49E, 0x1D49F}, {0x1D4A2, 0x1D4A2},
    {0x1D4A5, 0x1D4A6}, {0x1D4A9, 0x1D4AC}, {0x1D4AE, 0x1D4B9}, {0x1D4BB, 0x1D4BB},
    {0x1D4BD, 0x1D4C3}, {0x1D4C5, 0x1D505}, {0x1D507, 0x1D50A}, {0x1D50D, 0x1D514},
    {0x1D516, 0x1D51C}, {0x1D51E, 0x1D539}, {0x1D53B, 0x1D53E}, {0x1D540, 0x1D544},
    {0x1D546, 0x1D546}, {0x1D54A, 0x1D550}, {0x1D552, 0x1D6A5}, {0x1D6A8, 0x1D7CB},
    {0x1D7CE, 0x1DA8B}, {0x1DA9B, 0x1DA9F}, {0x1DAA1, 0x1DAAF}, {0x1DF00, 0x1DF1E},
    {0x1DF25, 0x1DF2A}, {0x1E000, 0x1E006}, {0x1E008, 0x1E018}, {0x1E01B, 0x1E021},
    {0x1E023, 0x1E024}, {0x1E026, 0x1E02A}, {0x1E030, 0x1E06D}, {0x1E08F, 0x1E08F},
    {0x1E100, 0x1E12C}, {0x1E130, 0x1E13D}, {0x1E140, 0x1E149}, {0x1E14E, 0x1E14F},
    {0x1E290, 0x1E2AE}, {0x1E2C0, 0x1E2F9}, {0x1E2FF, 0x1E2FF}, {0x1E4D0, 0x1E4F9},
    {0x1E7E0, 0x1E7E6}, {0x1E7E8, 0x1E7EB}, {0x1E7ED, 0x1E7EE}, {0x1E7F0, 0x1E7FE},
    {0x1E800, 0x1E8C4}, {0x1E8C7, 0x1E8D6}, {0x1E900, 0x1E94B}, {0x1E950, 0x1E959},
    {0x1E95E, 0x1E95F}, {0x1EC71, 0x1ECB4}, {0x1ED01, 0x1ED3D}, {0x1EE00, 0x1EE03},
    {0x1EE05, 0x1EE1F}, {0x1EE21, 0x1EE22}, {0x1EE24, 0x1EE24}, {0x1EE27, 0x1EE27},
    {0x1EE29, 0x1EE32}, {0x1EE34, 0x1EE37}, {0x1EE39, 0x1EE39}, {0x1EE3B, 0x1EE3B},
    {0x1EE42, 0x1EE42}, {0x1EE47, 0x1EE47}, {0x1EE49, 0x1EE49}, {0x1EE4B, 0x1EE4B},
    {0x1EE4D, 0x1EE4F}, {0x1EE51, 0x1EE52}, {0x1EE54, 0x1EE54}, {0x1EE57, 0x1EE57},
    {0x1EE59, 0x1EE59}, {0x1EE5B, 0x1EE5B}, {0x1EE5D, 0x1EE5D}, {0x1EE5F, 0x1EE5F},
    {0x1EE61, 0x1EE62}, {0x1EE64, 0x1EE64}, {0x1EE67, 0x1EE6A}, {0x1EE6C, 0x1EE72},
    {0x1EE74, 0x1EE77}, {0x1EE79, 0x1EE7C}, {0x1EE7E, 0x1EE7E}, {0x1EE80, 0x1EE89},
    {0x1EE8B, 0x1EE9B}, {0x1EEA1, 0x1EEA3}, {0x1EEA5, 0x1EEA9}, {0x1EEAB, 0x1EEBB},
    {0x1EEF0, 0x1EEF1}, {0x1F000, 0x1F02B}, {0x1F030, 0x1F093}, {0x1F0A0, 0x1F0AE},
    {0x1F0B1, 0x1F0BF}, {0x1F0C1, 0x1F0CF}, {0x1F0D1, 0x1F0F5}, {0x1F100, 0x1F1AD},
    {0x1F1E6, 0x1F202}, {0x1F210, 0x1F23B}, {0x1F240, 0x1F248}, {0x1F250, 0x1F251},
    {0x1F260, 0x1F265}, {0x1F300, 0x1F6D7}, {0x1F6DC, 0x1F6EC}, {0x1F6F0, 0x1F6FC},
    {0x1F700, 0x1F776}, {0x1F77B, 0x1F7D9}, {0x1F7E0, 0x1F7EB}, {0x1F7F0, 0x1F7F0},
    {0x1F800, 0x1F80B}, {0x1F810, 0x1F847}, {0x1F850, 0x1F859}, {0x1F860, 0x1F887},
    {0x1F890, 0x1F8AD}, {0x1F8B0, 0x1F8B1}, {0x1F900, 0x1FA53}, {0x1FA60, 0x1FA6D},
    {0x1FA70, 0x1FA7C}, {0x1FA80, 0x1FA88}, {0x1FA90, 0x1FABD}, {0x1FABF, 0x1FAC5},
    {0x1FACE, 0x1FADB}, {0x1FAE0, 0x1FAE8}, {0x1FAF0, 0x1FAF8}, {0x1FB00, 0x1FB92},
    {0x1FB94, 0x1FBCA}, {0x1FBF0, 0x1FBF9}, {0x20000, 0x2A6DF}, {0x2A700, 0x2B739},
    {0x2B740, 0x2B81D}, {0x2B820, 0x2CEA1}, {0x2CEB0, 0x2EBE0}, {0x2F800, 0x2FA1D},
    {0x30000, 0x3134A}, {0x31350, 0x323AF}, {0xE0100, 0xE01EF},
};

void AppendHex(std::string* out, uint32_t v, int digits) {
  // Works from the highest digit down and pads with zeros: 0x1b in 2 digits shifts by 4 and then
  // 0, giving "1b". Bits above the requested digits are dropped, so the caller has to choose
  // enough of them.
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
    out->push_back(kLowerDigits[(v >> shift) & 0xF]);
  }
}

void AppendEscapedRune(std::string* out, char32_t r, char quote, bool ascii_only) {
  // This test comes first because the quote and the backslash are themselves printable and would
  // otherwise be written bare, ending or corrupting the quoted text.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out->push_back('\\');
    out->push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only ? (r < 0x80 && IsPrint(r)) : IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out->append("\\a");
      return;
    case '\b':
      out->append("\\b");
      return;
    case '\f':
      out->append("\\f");
      return;
    case '\n':
      out->append("\\n");
      return;
    case '\r':
      out->append("\\r");
      return;
    case '\t':
      out->append("\\t");
      return;
    case '\v':
      out->append("\\v");
      return;
    default:
      break;
  }
  // The escape grows with the value: two digits below the space, four below 0x10000, eight from
  // there on. U+1F600 under ascii_only becomes \U0001f600.
  if (r < ' ') {
    out->append("\\x");
    AppendHex(out, r, 2);
  } else if (!ValidRune(r)) {
    // A value that is no valid character is replaced by kRuneError, so the escape names a real
    // character.
    out->append("\\u");
    AppendHex(out, kRuneError, 4);
  } else if (r < 0x10000) {
    out->append("\\u");
    AppendHex(out, r, 4);
  } else {
    out->append("\\U");
    AppendHex(out, r, 8);
  }
}

std::string QuoteWith(std::string_view s, char quote, bool ascii_only) {
  std::string out;
  // Room for the text and its two quotes; escapes make the string grow beyond it.
  out.reserve(s.size() + 2);
  out.push_back(quote);
  while (!s.empty()) {
    auto [r, width, ok] = DecodeRune(s);
    if (!ok) {
      // A byte that is not valid UTF-8, written as itself.
      out.append("\\x");
      // One byte is written while width bytes are dropped below, so a failed decode has to report
      // a width of 1; otherwise bytes would vanish from the output.
      AppendHex(&out, static_cast<unsigned char>(s[0]), 2);
    } else {
      AppendEscapedRune(&out, r, quote, ascii_only);
    }
    s.remove_prefix(width);
  }
  out.push_back(quote);
  return out;
}

std::string QuoteRune(char32_t r, bool ascii_only) {
  // Replacing an invalid value first means it is shown as kRuneError itself when that is
  // printable, and as its escape under ascii_only.
  if (!ValidRune(r)) r = kRuneError;
  std::string out = "'";
  AppendEscapedRune(&out, r, '\'', ascii_only);
  out.push_back('\'');
  return out;
}

// Whether s can be written between back quotes unchanged.
bool CanBackquote(std::string_view s) {
  // Nothing can be escaped between back quotes, so a single unsuitable character rules the whole
  // text out: invalid UTF-8, a back quote, or a control character other than tab. This includes
  // the newline. An empty text passes.
  while (!s.empty()) {
    auto [r, width, ok] = DecodeRune(s);
    s.remove_prefix(width);
    if (!ok) return false;
    if (width > 1) {
      if (r == 0xFEFF) return false;  // a byte order mark would be dropped by editors
      continue;
    }
    if ((r < ' ' && r != '\t') || r == '`' || r == 0x7F) return false;
  }
  return true;
}

// Decimal digits of a float: value = 0.d1d2d3... * 10^dp.
struct Decimal {
  // Digits after an implied leading point: 1500 is d "15" with dp 4, and 0.05 is d "5" with dp -1.
  std::string d;  // no leading or trailing zeros; empty for zero
  int dp = 0;
};

// The fewest digits that read back as the same value (of a float when bits is 32).
Decimal ShortestDigits(double v, int bits) {
  // to_chars without a precision yields the shortest exact form, and its scientific layout is easy
  // to take apart: 1500 gives "1.5e+03", from which the digits "15" and the exponent 3 are read.
  // The longest such text of a double is far below 64 characters.
  char buf[64];
  std::to_chars_result res =
      bits == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                 std::chars_format::scientific)
                 : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view text(buf, res.ptr - buf);
  Decimal dec;
  size_t i = 0;
  if (i < text.size() && text[i] == '-') i++;
  for (; i < text.size() && text[i] != 'e'; i++) {
    if (text[i] != '.') dec.d.push_back(text[i]);
  }
  // The loop stopped at the 'e', so the exponent starts one further; atoi accepts its sign and its
  // leading zero.
  const int exp = std::atoi(std::string(text.substr(i + 1)).c_str());
  while (!dec.d.empty() && dec.d.back() == '0') dec.d.pop_back();
  // Zero arrives as the digit "0", which the stripping removed. It is returned with dp 0, the form
  // the layout functions expect.
  if (dec.d.empty()) return Decimal{};
  // The scientific form puts one digit before the point and Decimal puts none, so the exponent is
  // one higher here.
  dec.dp = exp + 1;
  return dec;
}

// %e layout of digits with prec digits after the point.
void AppendE(std::string* out, const Decimal& dec, int prec, char e) {
  out->push_back(dec.d.empty() ? '0' : dec.d[0]);
  if (prec > 0) {
    out->push_back('.');
    int i = 1;
    // Copies the digits that exist, at most prec of them after the first, and the loop below fills
    // the rest with zeros. Digits "15" with prec 3 give "1.500". Digits beyond prec would be cut
    // without rounding, so the caller passes a prec that covers them.
    const int m = std::min(static_cast<int>(dec.d.size()), prec + 1);
    if (i < m) {
      out->append(dec.d, i, m - i);
      i = m;
    }
    for (; i <= prec; i++) out->push_back('0');
  }
  out->push_back(e);
  // Undoes the shift made in ShortestDigits: the point moves behind the first digit, so the
  // exponent is dp - 1. Zero has no digits and is given exponent 0.
  int exp = dec.d.empty() ? 0 : dec.dp - 1;
  if (exp < 0) {
    out->push_back('-');
    exp = -exp;
  } else {
    out->push_back('+');
  }
  // The exponent has at least two digits, as in "1e+06".
  if (exp < 10) out->push_back('0');
  out->append(std::to_string(exp));
}

// %f layout of digits with prec digits after the point.
void AppendF(std::string* out, const Decimal& dec, int prec) {
  const int nd = static_cast<int>(dec.d.size());
  // A positive dp is the count of integer digits; missing ones are filled with zeros, so d "15"
  // with dp 4 gives "1500". Otherwise the integer part is a single zero.
  if (dec.dp > 0) {
    const int m = std::min(nd, dec.dp);
    out->append(dec.d, 0, m);
    for (int i = m; i < dec.dp; i++) out->push_back('0');
  } else {
    out->push_back('0');
  }
  if (prec > 0) {
    out->push_back('.');
    for (int i = 1; i <= prec; i++) {
      // j is the place in d of the i-th digit after the point. For 0.0001, d is "1" and dp is -3,
      // so j runs -3, -2, -1, 0 and gives "0001". Places before or after the stored digits are
      // zeros.
      const int j = dec.dp + i - 1;
      out->push_back(j >= 0 && j < nd ? dec.d[j] : '0');
    }
  }
}

// std::to_chars of a (as a float when bits is 32) in form, with prec digits
// (-1: the fewest that read back exactly), into a buffer that always has room:
// every digit the precision asks for, and at most 309 integer digits, sign,
// point and exponent besides.
std::string ToChars(double a, int bits, std::chars_format form, int prec) {
  std::string buf(static_cast<size_t>(std::max(prec, 0)) + 400, '\0');
  char* const first = buf.data();
  char* const last = first + buf.size();
  // Shortest output depends on the type given to to_chars: 0.1f widened to double would need many
  // more digits to read back exactly.
  const float f = static_cast<float>(a);
  std::to_chars_result res = bits == 32 ? (prec < 0 ? std::to_chars(first, last, f, form)
                                                    : std::to_chars(first, last, f, form, prec))
                                        : (prec < 0 ? std::to_chars(first, last, a, form)
                                                    : std::to_chars(first, last, a, form, prec));
  // The buffer is sized so that this cannot happen; a failure would mean that the size estimate no
  // longer matches the forms in use.
  if (res.ec != std::errc()) Fatal("base fmt: float text overflowed its buffer");
  buf.resize(static_cast<size_t>(res.ptr - first));
  return buf;
}

// A float in the manner of verb ('e', 'E', 'f', 'F', 'g', 'G', 'b', 'x',
// 'X'), with prec digits (-1: the fewest that read back exactly). The
// result starts with a sign only when negative.
std::string FloatText(double v, char verb, int prec, int bits) {
  std::string out;
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // signbit also sees the sign of negative zero, which a comparison with 0 would miss, so that
  // value prints as "-0". From here on only the magnitude a is used.
  const bool neg = std::signbit(v);
  if (neg) out.push_back('-');
  const double a = std::fabs(v);
  const bool upper = verb == 'E' || verb == 'G' || verb == 'X';
  switch (verb) {
    case 'b': {
      // Decimal mantissa and binary exponent: "4503599627370496p-52".
      uint64_t mant;
      int exp;
      // Takes the IEEE 754 single apart: 8 exponent bits above 23 fraction bits. Copying the bytes
      // with memcpy reads the bits without breaking the aliasing rules.
      if (bits == 32) {
        const float fa = static_cast<float>(a);
        uint32_t u;
        std::memcpy(&u, &fa, sizeof u);
        exp = static_cast<int>((u >> 23) & 0xFF);
        mant = u & ((1u << 23) - 1);
        // An exponent field of 0 marks zero or a subnormal, which has no implied leading bit and
        // shares the scale of field 1. Any other value has the implied bit restored.
        if (exp == 0) {
          exp++;
        } else {
          mant |= 1u << 23;
        }
        // Takes off the bias of 127 and a further 23, since the fraction is read as a whole number
        // and not as digits after a point.
        exp += -127 - 23;
      } else {
        uint64_t u;
        std::memcpy(&u, &a, sizeof u);
        exp = static_cast<int>((u >> 52) & 0x7FF);
        mant = u & ((uint64_t{1} << 52) - 1);
        if (exp == 0) {
          exp++;
        } else {
          mant |= uint64_t{1} << 52;
        }
        // For 1.0 the field is 1023 and the mantissa 2^52, so the exponent is 1023 - 1075 = -52:
        // the number is the mantissa times 2 to that power.
        exp += -1023 - 52;
      }
      out += std::to_string(mant);
      out.push_back('p');
      // to_string writes a minus sign by itself, so only the plus has to be added.
      if (exp >= 0) out.push_back('+');
      out += std::to_string(exp);
      return out;
    }
    case 'x':
    case 'X': {
      // The mantissa is always normalised, "1.8p+00" or "1p-1074": to_chars
      // writes a subnormal with leading zeros ("0.0000000000001p-1022") and
      // may round up to "2p+0". A subnormal is scaled into the normal range
      // and the scale taken off the exponent; a carry halves the mantissa.
      const bool subnormal = a != 0 && a < (bits == 32 ? std::numeric_limits<float>::min()
                                                       : std::numeric_limits<double>::min());
      // A power of two changes the exponent and not the digits. 64 suffices for both types: the
      // smallest double, 2^-1074, becomes 2^-1010, above the normal limit of 2^-1022, and the
      // smallest float, 2^-149, becomes 2^-85.
      const int scale = subnormal ? 64 : 0;
      std::string text = ToChars(std::ldexp(a, scale), bits, std::chars_format::hex, prec);
      const size_t p = text.find('p');
      int exp = std::atoi(text.c_str() + p + 1) - scale;
      std::string mant = text.substr(0, p);
      // A carry leaves nothing but zeros after the 2, so changing this one digit halves the
      // mantissa exactly. 1.99 without fraction digits thus goes from "2p+0" to "1p+01".
      if (mant[0] == '2') {
        mant[0] = '1';
        exp++;
      }
      out += "0x";
      out += mant;
      out.push_back('p');
      out.push_back(exp < 0 ? '-' : '+');
      const std::string digits = std::to_string(std::abs(exp));
      if (digits.size() < 2) out.push_back('0');
      out += digits;
      break;
    }
    case 'e':
    case 'E':
    case 'f':
    case 'F': {
      // The precision is always given for these.
      const auto form =
          (verb == 'e' || verb == 'E') ? std::chars_format::scientific : std::chars_format::fixed;
      // Formatting as a double is right for a float too: widening is exact, and with a given
      // precision the digits depend on the value alone.
      out += ToChars(a, 64, form, prec);
      break;
    }
    default: {  // 'g', 'G'
      // No precision means the shortest digits, laid out here and not by to_chars, whose own
      // choice between the two layouts follows other limits.
      if (prec < 0) {
        const Decimal dec = ShortestDigits(a, bits);
        const int nd = static_cast<int>(dec.d.size());
        const int exp = dec.dp - 1;
        // The exponent form is used below 10^-4 and from 10^6 up: 123456 has exponent 5 and prints
        // as it is, 1000000 has 6 and prints as "1e+06", 0.0001 still prints in full. Zero has no
        // digits and takes the plain layout.
        if (nd > 0 && (exp < -4 || exp >= 6)) {
          AppendE(&out, dec, nd - 1, 'e');
        } else {
          // nd - dp is the count of digits behind the point, so none is lost and no zero is added:
          // "15" with dp 1 needs one and gives "1.5". It is negative for numbers such as 1500,
          // hence the lower limit of 0.
          AppendF(&out, dec, std::max(nd - dec.dp, 0));
        }
      } else {
        // Here the precision counts significant digits: 1234.5 with 3 of them gives "1.23e+03".
        out += ToChars(a, bits, std::chars_format::general, prec);
      }
      break;
    }
  }
  // Raises the digits, the "0x" and the exponent letter together. Infinities and NaN returned
  // earlier and keep their spelling.
  if (upper) {
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

}  // namespace

bool IsPrint(char32_t c) {
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  const auto* end = std::end(kPrintable);
  // upper_bound finds the first range that starts after c, so the one before it is the sole
  // candidate. For 0xAD that is 0xA1 to 0xAC, which ends too early, so the answer is false.
  const auto* it = std::upper_bound(std::begin(kPrintable), end, c,
                                    [](char32_t v, const RuneRange& r) { return v < r.lo; });
  // Guards the step back: with no range starting at or below c there is nothing before the
  // iterator.
  if (it == std::begin(kPrintable)) return false;
  --it;
  return c <= it->hi;
}

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }
// The same quoting, but characters beyond ASCII appear as escapes, so the result is plain ASCII.
std::string QuoteToASCII(std::string_view s) { return QuoteWith(s, '"', true); }

// The formatting engine; a friend of FormatState.
struct FmtAccess {
  using F = FormatState;

  // Resets what a single verb may set. It must run before each operand's flags are read, or a
  // width or sign flag would carry over to the next. The Errorf marker and the current operand are
  // not touched.
  static void ClearFlags(F& f) {
    f.wid_ = f.prec_ = 0;
    f.wid_present_ = f.prec_present_ = false;
    f.plus_ = f.minus_ = f.sharp_ = f.space_ = f.zero_ = false;
    f.plus_v_ = f.sharp_v_ = false;
  }

  static void WritePadding(F& f, int n) {
    // Callers pass width minus length without checking it; a text longer than the width gives a
    // negative count and no padding.
    if (n <= 0) return;
    f.out_->append(static_cast<size_t>(n), f.zero_ ? '0' : ' ');
  }

  // Appends s padded to the width, which counts characters, not bytes.
  static void Pad(F& f, std::string_view s) {
    if (!f.wid_present_ || f.wid_ == 0) {
      f.out_->append(s);
      return;
    }
    // A text that is already wider than the field makes n negative; it is then written whole,
    // never cut.
    const int n = f.wid_ - RuneCount(s);
    if (!f.minus_) {
      WritePadding(f, n);
      f.out_->append(s);
    } else {
      f.out_->append(s);
      WritePadding(f, n);
    }
  }

  static void PadNoZero(F& f, std::string_view s) {
    // Pads with spaces even under the 0 flag. The flag is restored because the same state may
    // format further parts, such as the imaginary part of a complex number.
    const bool zero = f.zero_;
    f.zero_ = false;
    Pad(f, s);
    f.zero_ = zero;
  }

  // The first precision characters of s, when a precision is given.
  static std::string_view Truncate(const F& f, std::string_view s) {
    if (!f.prec_present_) return s;
    int n = f.prec_;
    for (size_t i = 0; i < s.size();) {
      if (n-- <= 0) return s.substr(0, i);
      const auto b = static_cast<unsigned char>(s[i]);
      i += b < 0x80 ? 1 : static_cast<size_t>(DecodeRune(s.substr(i)).width);
    }
    return s;
  }

  static void FmtS(F& f, std::string_view s) { Pad(f, Truncate(f, s)); }

  static void FmtQ(F& f, std::string_view s) {
    // The cut is made before quoting, so the precision counts characters of the text and the
    // closing quote survives.
    s = Truncate(f, s);
    // The sharp flag is a preference: text that back quotes cannot hold falls on to the escaped
    // forms.
    if (f.sharp_ && CanBackquote(s)) {
      std::string q = "`";
      q.append(s);
      q.push_back('`');
      Pad(f, q);
    } else if (f.plus_) {
      Pad(f, QuoteToASCII(s));
    } else {
      Pad(f, Quote(s));
    }
  }

  // Hexadecimal, two digits a byte; the space flag separates bytes and the
  // sharp flag adds 0x (to each byte when separated).
  static void FmtSx(F& f, std::string_view s, std::string_view digits) {
    int length = static_cast<int>(s.size());
    // The precision limits bytes here, not characters, since each byte is shown on its own.
    if (f.prec_present_ && f.prec_ < length) length = f.prec_;
    int width = 2 * length;
    if (width > 0) {
      // The width is worked out beforehand so that padding on the left can be written first. Two
      // bytes under both flags need 2*2 doubled to 8 for the prefixes plus 1 separator, 9 in all,
      // as in "0x61 0x62"; with the sharp flag alone it is 4 + 2 = 6.
      if (f.space_) {
        if (f.sharp_) width *= 2;
        width += length - 1;
      } else if (f.sharp_) {
        width += 2;
      }
    } else {
      // With no bytes to show there is no prefix either, just the padding.
      if (f.wid_present_) WritePadding(f, f.wid_);
      return;
    }
    if (f.wid_present_ && f.wid_ > width && !f.minus_) WritePadding(f, f.wid_ - width);
    std::string& out = *f.out_;
    // This prefix belongs to the first byte or, without the space flag, to the whole text; later
    // bytes get theirs in the loop.
    if (f.sharp_) {
      out.push_back('0');
      out.push_back(digits[16]);
    }
    for (int i = 0; i < length; i++) {
      if (f.space_ && i > 0) {
        out.push_back(' ');
        if (f.sharp_) {
          out.push_back('0');
          out.push_back(digits[16]);
        }
      }
      const auto c = static_cast<unsigned char>(s[i]);
      out.push_back(digits[c >> 4]);
      out.push_back(digits[c & 0xF]);
    }
    if (f.wid_present_ && f.wid_ > width && f.minus_) WritePadding(f, f.wid_ - width);
  }

  static void FmtInteger(F& f, uint64_t u, int base, bool is_signed, char32_t verb,
                         std::string_view digits) {
    const bool negative = is_signed && static_cast<int64_t>(u) < 0;
    // Negating as unsigned gives the right magnitude even for INT64_MIN, whose positive value,
    // 2^63, does not fit a signed 64-bit integer.
    if (negative) u = -u;
    // Digits are written right to left into buf; 68 bytes hold any number
    // in base 2 with its prefixes, a wide padding needs more.
    char small[68];
    std::string large;
    std::span<char> buf(small);
    // The 3 extra places are for a sign and a two-character prefix. Width and precision are both
    // counted because zero padding is written into this buffer as digits.
    if ((f.wid_present_ || f.prec_present_) &&
        3 + f.wid_ + f.prec_ > static_cast<int>(buf.size())) {
      large.resize(static_cast<size_t>(3 + f.wid_ + f.prec_));
      buf = std::span<char>(large);
    }
    int prec = 0;
    if (f.prec_present_) {
      prec = f.prec_;
      // A zero precision and a zero value print nothing but padding.
      if (prec == 0 && u == 0) {
        const bool zero = f.zero_;
        f.zero_ = false;
        WritePadding(f, f.wid_);
        f.zero_ = zero;
        return;
      }
    } else if (f.zero_ && f.wid_present_) {
      prec = f.wid_;
      if (negative || f.plus_ || f.space_) prec--;  // room for the sign
    }
    int i = static_cast<int>(buf.size());
    // Each loop stops with one digit left in u, which is stored after the switch. That way 0 still
    // yields a digit, and i ends at the start of the text.
    switch (base) {
      case 10:
        while (u >= 10) {
          buf[--i] = static_cast<char>('0' + u % 10);
          u /= 10;
        }
        break;
      case 16:
        while (u >= 16) {
          buf[--i] = digits[u & 0xF];
          u >>= 4;
        }
        break;
      case 8:
        while (u >= 8) {
          buf[--i] = static_cast<char>('0' + (u & 7));
          u >>= 3;
        }
        break;
      case 2:
        while (u >= 2) {
          buf[--i] = static_cast<char>('0' + (u & 1));
          u >>= 1;
        }
        break;
      default:
        // FormatInt and Fmt0x64 pass just the four bases above; another base would leave a u that
        // is too large as an index into digits.
        Fatal("base::Sprintf: bad integer base");
    }
    buf[--i] = digits[u];
    const int size = static_cast<int>(buf.size());
    while (i > 0 && prec > size - i) buf[--i] = '0';
    // The prefix comes after the zero fill and is not counted in it: width 6 with the flags # and
    // 0 turns 255 into "0x0000ff", eight characters.
    if (f.sharp_) {
      switch (base) {
        case 2:
          buf[--i] = 'b';
          buf[--i] = '0';
          break;
        case 8:
          // Octal marks itself with a leading zero, which the zero fill or the value 0 may already
          // have supplied.
          if (buf[i] != '0') buf[--i] = '0';
          break;
        case 16:
          buf[--i] = digits[16];
          buf[--i] = '0';
          break;
      }
    }
    if (verb == 'O') {
      buf[--i] = 'o';
      buf[--i] = '0';
    }
    // The sign goes in last because the buffer fills from the right. A plus flag wins over a space
    // flag.
    if (negative) {
      buf[--i] = '-';
    } else if (f.plus_) {
      buf[--i] = '+';
    } else if (f.space_) {
      buf[--i] = ' ';
    }
    // Zero padding was done as precision above.
    PadNoZero(f, std::string_view(buf.data() + i, buf.size() - i));
  }

  static void Fmt0x64(F& f, uint64_t v, bool leading0x) {
    // The sharp flag is borrowed to switch the prefix. Callers pass the opposite of the user's
    // flag, so an address has its 0x by default and loses it under "#".
    const bool sharp = f.sharp_;
    f.sharp_ = leading0x;
    FmtInteger(f, v, 16, false, 'v', kLowerDigits);
    f.sharp_ = sharp;
  }

  static void FmtUnicode(F& f, uint64_t u) {
    // At least four digits are shown; a given precision can raise that number but not lower it.
    int prec = 4;
    if (f.prec_present_ && f.prec_ > 4) prec = f.prec_;
    std::string tail;
    // The range test must come first, as the cast to char32_t would cut a larger number down to
    // some other character.
    if (f.sharp_ && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
      tail = " '";
      AppendRune(&tail, static_cast<char32_t>(u));
      tail.push_back('\'');
    }
    std::string hex;
    // Builds the text backwards: 0x41 gives "14", zeros make it "1400", then "+U" is added and the
    // whole reversed to "U+0041". The tail is joined after the reversal, which would scramble its
    // UTF-8 bytes.
    do {
      hex.push_back(kUpperDigits[u & 0xF]);
      u >>= 4;
      prec--;
    } while (u != 0);
    for (; prec > 0; prec--) hex.push_back('0');
    hex += "+U";
    std::reverse(hex.begin(), hex.end());
    PadNoZero(f, hex + tail);
  }

  static void FormatInt(F& f, uint64_t v, bool is_signed) {
    switch (f.verb_) {
      case 'v':
      case 'd':
        FmtInteger(f, v, 10, is_signed, f.verb_, kLowerDigits);
        break;
      case 'b':
        FmtInteger(f, v, 2, is_signed, f.verb_, kLowerDigits);
        break;
      case 'o':
      case 'O':
        FmtInteger(f, v, 8, is_signed, f.verb_, kLowerDigits);
        break;
      case 'x':
        FmtInteger(f, v, 16, is_signed, f.verb_, kLowerDigits);
        break;
      case 'X':
        FmtInteger(f, v, 16, is_signed, f.verb_, kUpperDigits);
        break;
      case 'c': {
        std::string s;
        // The value is compared as unsigned, so a negative number is far above kMaxRune and also
        // becomes kRuneError. The test has to precede the cast, which drops the upper half.
        AppendRune(&s, v > kMaxRune ? kRuneError : static_cast<char32_t>(v));
        Pad(f, s);
        break;
      }
      case 'q':
        Pad(f, QuoteRune(v > kMaxRune ? kRuneError : static_cast<char32_t>(v), f.plus_));
        break;
      case 'U':
        FmtUnicode(f, v);
        break;
      default:
        f.WriteBadVerb();
    }
  }

  static void FmtFloat(F& f, double v, int bits, char verb, int prec) {
    // A precision in the format replaces the verb's own, whether that was 6 or the shortest form.
    if (f.prec_present_) prec = f.prec_;
    std::string num = FloatText(v, verb, prec, bits);
    // A leading sign, '+' when positive, simplifies the flags below.
    if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
    // The space flag shows a blank where the plus would be; with both flags the plus stays.
    if (f.space_ && num[0] == '+' && !f.plus_) num[0] = ' ';
    // Infinities and NaN do not look like numbers: no zero padding.
    if (num[1] == 'I' || num[1] == 'N') {
      // NaN has no sign of its own, so the inserted one is dropped unless a flag asks for it. An
      // infinity keeps its sign and prints as "+Inf" without any flag.
      if (num[1] == 'N' && !f.space_ && !f.plus_) num.erase(0, 1);
      PadNoZero(f, num);
      return;
    }
    // The sharp flag keeps the decimal point and, for %g, trailing zeros.
    if (f.sharp_ && verb != 'b') {
      // digits counts the significant digits still owed. 1.5 under %#g starts at 6, sees two, and
      // gets four zeros: "1.50000". For %e and %f it stays at 0, since their zeros are already
      // there, and at most the point is added.
      int digits = 0;
      if (verb == 'v' || verb == 'g' || verb == 'G' || verb == 'x') {
        digits = prec;
        if (digits == -1) digits = 6;
      }
      std::string tail;
      bool has_point = false;
      bool saw_nonzero = false;
      for (size_t i = 1; i < num.size(); i++) {
        const char c = num[i];
        if (c == '.') {
          has_point = true;
        } else if (c == 'p' || c == 'P') {
          tail = num.substr(i);
          num.resize(i);
          // In the hexadecimal forms 'e' is a digit, and the exponent there begins with 'p'.
          break;
        } else if ((c == 'e' || c == 'E') && verb != 'x' && verb != 'X') {
          tail = num.substr(i);
          num.resize(i);
          break;
        } else {
          // Zeros before the first other digit are not significant and do not count.
          if (c != '0') saw_nonzero = true;
          if (saw_nonzero) digits--;
        }
      }
      if (!has_point) {
        // A lone zero has no significant digit but still fills one place, so 0 under %#g is
        // "0.00000", six digits like the rest.
        if (num.size() == 2 && num[1] == '0') digits--;
        num.push_back('.');
      }
      for (; digits > 0; digits--) num.push_back('0');
      num += tail;
    }
    if (f.plus_ || num[0] != '+') {
      // With zero padding the sign goes before the zeros.
      if (f.zero_ && f.wid_present_ && f.wid_ > static_cast<int>(num.size())) {
        // The sign is written apart from the number so that the zeros can go between: 3.14159
        // under "%+08.2f" is "+3.14", five characters, and becomes "+0003.14".
        f.out_->push_back(num[0]);
        WritePadding(f, f.wid_ - static_cast<int>(num.size()));
        f.out_->append(num, 1);
        return;
      }
      Pad(f, num);
      return;
    }
    // The plus was only a working aid and is dropped. With no sign left, Pad may put zeros in
    // front directly.
    Pad(f, std::string_view(num).substr(1));
  }

  static void FormatFloat(F& f, double v, int bits) {
    switch (f.verb_) {
      case 'v':
        // -1 requests the shortest digits that read back exactly; the %e and %f group below
        // defaults to 6 digits after the point instead.
        FmtFloat(f, v, bits, 'g', -1);
        break;
      case 'b':
      case 'g':
      case 'G':
      case 'x':
      case 'X':
        FmtFloat(f, v, bits, static_cast<char>(f.verb_), -1);
        break;
      case 'f':
      case 'e':
      case 'E':
        FmtFloat(f, v, bits, static_cast<char>(f.verb_), 6);
        break;
      case 'F':
        // Mapped to 'f', since the two differ in nothing that is printed here.
        FmtFloat(f, v, bits, 'f', 6);
        break;
      default:
        f.WriteBadVerb();
    }
  }

  // "(re+imi)": each part as a float under the same verb and flags, the
  // imaginary part always with its sign.
  static void FormatComplex(F& f, double re, double im, int bits) {
    // The verb is checked before the bracket is written, so an unsuitable verb is reported once
    // for the whole number and not once for each part.
    switch (f.verb_) {
      case 'v':
      case 'b':
      case 'g':
      case 'G':
      case 'x':
      case 'X':
      case 'f':
      case 'F':
      case 'e':
      case 'E': {
        const bool plus = f.plus_;
        f.out_->push_back('(');
        FormatFloat(f, re, bits);
        // The forced sign also separates the parts, as in "(1+2i)" and "(1-2i)", and overrides a
        // space flag. Width and precision apply to each part, not to the bracketed whole.
        f.plus_ = true;
        FormatFloat(f, im, bits);
        f.out_->append("i)");
        f.plus_ = plus;
        break;
      }
      default:
        f.WriteBadVerb();
    }
  }

  static void FormatText(F& f, std::string_view s) {
    switch (f.verb_) {
      case 'v':
      case 's':
        FmtS(f, s);
        break;
      case 'x':
        FmtSx(f, s, kLowerDigits);
        break;
      case 'X':
        FmtSx(f, s, kUpperDigits);
        break;
      case 'q':
        FmtQ(f, s);
        break;
      default:
        f.WriteBadVerb();
    }
  }

  static void FormatAddress(F& f, uintptr_t u) {
    switch (f.verb_) {
      case 'v':
        // A null address is the nil word under %v but a number, 0x0, under %p.
        if (u == 0) {
          Pad(f, kNil);
        } else {
          // For a 'v' read from a format VFlags has already cleared sharp_, so the prefix is kept
          // even under "%#v".
          Fmt0x64(f, u, !f.sharp_);
        }
        break;
      case 'p':
        Fmt0x64(f, u, !f.sharp_);
        break;
      case 'b':
      case 'o':
      case 'd':
      case 'x':
      case 'X':
        FormatInt(f, u, false);
        break;
      default:
        f.WriteBadVerb();
    }
  }

  // One operand of Sprintf, Sprint or Sprintln.
  static void PrintArg(F& f, const FmtArg& arg, char32_t verb) {
    // Recorded before anything is written, because WriteBadVerb takes the type and the value for
    // its note from arg_.
    f.arg_ = &arg;
    f.depth_ = 0;
    f.verb_ = verb;
    const int traits = arg.vt_->traits(arg.ptr_);
    // A nil operand is settled here and never reaches its format function. Any verb other than T
    // and v gives a note such as "%!d(<nil>)".
    if (traits & fmt_internal::kTraitNil) {
      if (verb == 'T' || verb == 'v') {
        Pad(f, kNil);
      } else {
        f.WriteBadVerb();
      }
      return;
    }
    switch (verb) {
      // %T and %p ask about the operand itself and not its contents, so they are answered before
      // the type's own formatting is called.
      case 'T':
        FmtS(f, arg.type_name());
        return;
      case 'p':
        // A type without an address function is not pointer-like, which makes %p a wrong verb for
        // it.
        if (arg.vt_->address == nullptr) {
          f.WriteBadVerb();
        } else {
          Fmt0x64(f, arg.vt_->address(arg.ptr_), !f.sharp_);
        }
        return;
      case 'w':
        // Errorf writes an error operand of %w as %v.
        if (!f.errorf_ || !(traits & fmt_internal::kTraitError)) {
          f.WriteBadVerb();
          return;
        }
        f.verb_ = 'v';
        break;
      default:
        break;
    }
    arg.vt_->format(f, arg.ptr_);
  }

  // Parses a decimal number at format[*i]; at most 1e6.
  static bool ParseNum(std::string_view format, size_t* i, int* num) {
    *num = 0;
    bool isnum = false;
    size_t j = *i;
    for (; j < format.size() && format[j] >= '0' && format[j] <= '9'; j++) {
      // Tested before another digit is added, which keeps the multiplication far from overflowing
      // an int. A number that is too long moves *i to the end, so Run finds no verb and writes the
      // NOVERB note.
      if (*num > 1000000) {
        *num = 0;
        *i = format.size();
        return false;
      }
      *num = *num * 10 + (format[j] - '0');
      // Tells "no digits" from the number 0; the caller needs this to know whether a width was
      // given at all.
      isnum = true;
    }
    *i = j;
    return isnum;
  }

  // Holds the walk through one format. The position in the text is a local of Run passed to the
  // helpers by pointer, while the members keep what must last between verbs: the next operand and
  // whether an index was ever used.
  struct Printf {
    F& f;
    std::string_view format;
    FmtArgs args;
    // The next operand, counted from 0. It advances by one for each use, and "[n]" moves it to n -
    // 1, from where counting goes on.
    size_t arg_num = 0;
    // Set by the first "[" met and never cleared, as leftover operands can be deliberate once a
    // format picks them itself.
    bool reordered = false;
    // Belongs to a single verb: Run sets it again at each turn, and any misplaced or impossible
    // index clears it.
    bool good_arg_num = true;

    // An operand index "[n]" at format[*i]; returns whether one was read.
    bool ArgNumber(size_t* i) {
      if (*i >= format.size() || format[*i] != '[') return false;
      reordered = true;
      // Find the closing bracket.
      for (size_t j = *i + 1; j < format.size(); j++) {
        if (format[j] == ']') {
          size_t k = *i + 1;
          int n = 0;
          // The text is cut at the bracket, and k must end up exactly there, so "[2x]" and "[]"
          // are refused.
          const bool ok = ParseNum(format.substr(0, j), &k, &n) && k == j;
          *i = j + 1;
          if (!ok) {
            good_arg_num = false;
            return false;
          }
          // Indexes count from 1, so "[0]" fails the first test and one beyond the operands the
          // second.
          if (n - 1 >= 0 && static_cast<size_t>(n - 1) < args.size()) {
            arg_num = static_cast<size_t>(n - 1);
            return true;
          }
          // The index was well formed, so it counts as read; the flag makes Run write BADINDEX in
          // place of a value.
          good_arg_num = false;
          return true;
        }
      }
      *i += 1;
      // With no closing bracket just the "[" is skipped and the next character is read as the
      // verb: "%[d" gives "%!d(BADINDEX)".
      good_arg_num = false;
      return false;
    }

    // An int operand for "*".
    bool IntFromArg(int* num) {
      *num = 0;
      if (arg_num >= args.size()) return false;
      // The operand is used up even when it turns out not to be an integer, so the verb after a
      // bad "*" still gets the operand meant for it.
      const FmtArg& a = args[arg_num++];
      int64_t v = 0;
      if (a.vt_->to_int == nullptr || !a.vt_->to_int(a.ptr_, &v)) return false;
      // Sizes beyond a million either way are refused, which also makes the cast to int below
      // exact.
      if (v > 1000000 || v < -1000000) return false;
      *num = static_cast<int>(v);
      return true;
    }

    // Each turn copies the plain text up to a '%' and then reads one verb in a fixed order: flags,
    // width, precision, operand index, verb character. A problem is written into the output and
    // the walk goes on, except when the format ends before its verb.
    void Run() {
      std::string& out = *f.out_;
      const size_t end = format.size();
      bool after_index = false;
      for (size_t i = 0; i < end;) {
        good_arg_num = true;
        const size_t last = i;
        while (i < end && format[i] != '%') i++;
        if (i > last) out.append(format.substr(last, i - last));
        if (i >= end) break;
        i++;  // the '%'
        ClearFlags(f);
        bool simple = false;
        for (; i < end; i++) {
          const char c = format[i];
          if (c == '#') {
            f.sharp_ = true;
          } else if (c == '0') {
            f.zero_ = !f.minus_;  // zero padding only on the left
          } else if (c == '+') {
            f.plus_ = true;
          } else if (c == '-') {
            f.minus_ = true;
            f.zero_ = false;
          } else if (c == ' ') {
            f.space_ = true;
          } else {
            // The common case: flags and a lower-case verb.
            if (c >= 'a' && c <= 'z' && arg_num < args.size()) {
              if (c == 'v') VFlags();
              PrintArg(f, args[arg_num], static_cast<char32_t>(c));
              arg_num++;
              i++;
              simple = true;
            }
            break;
          }
        }
        if (simple) continue;

        after_index = ArgNumber(&i);
        if (i < end && format[i] == '*') {
          i++;
          f.wid_present_ = IntFromArg(&f.wid_);
          if (!f.wid_present_) out.append("%!(BADWIDTH)");
          // A negative width from an operand means left alignment: -5 with 42 gives "42" and three
          // spaces. Zero padding goes off with it, because zeros on the right would change the
          // number.
          if (f.wid_ < 0) {
            f.wid_ = -f.wid_;
            f.minus_ = true;
            f.zero_ = false;
          }
          // The index in front of the "*" chose the width operand and is used up, so another may
          // follow for the precision or the value.
          after_index = false;
        } else {
          f.wid_present_ = ParseNum(format, &i, &f.wid_);
          if (after_index && f.wid_present_) good_arg_num = false;  // "%[3]2d"
        }
        // A point that is the last character of the format is no precision; it is left to be read
        // as the verb.
        if (i + 1 < end && format[i] == '.') {
          i++;
          if (after_index) good_arg_num = false;  // "%[3].2d"
          after_index = ArgNumber(&i);
          if (i < end && format[i] == '*') {
            i++;
            f.prec_present_ = IntFromArg(&f.prec_);
            // Unlike a width, a negative precision has no meaning. It is dropped and reported as
            // BADPREC.
            if (f.prec_ < 0) {
              f.prec_ = 0;
              f.prec_present_ = false;
            }
            if (!f.prec_present_) out.append("%!(BADPREC)");
            after_index = false;
          } else {
            f.prec_present_ = ParseNum(format, &i, &f.prec_);
            // A point without digits means precision 0, so "%.f" rounds to a whole number.
            if (!f.prec_present_) {
              f.prec_ = 0;
              f.prec_present_ = true;
            }
          }
        }
        // If an index was read and nothing has used it, it already stands for the value; otherwise
        // one may still come right before the verb.
        if (!after_index) after_index = ArgNumber(&i);
        if (i >= end) {
          out.append("%!(NOVERB)");
          break;
        }
        char32_t verb = static_cast<unsigned char>(format[i]);
        int size = 1;
        // A verb beyond ASCII is decoded whole, so the note about it shows the character and not
        // its first byte.
        if (verb >= 0x80) {
          const DecodedRune d = DecodeRune(format.substr(i));
          verb = d.rune;
          size = d.width;
        }
        i += static_cast<size_t>(size);
        if (verb == '%') {
          out.push_back('%');  // takes no operand and ignores width and precision
        } else if (!good_arg_num) {
          BadArg(verb, "BADINDEX");
        } else if (arg_num >= args.size()) {
          BadArg(verb, "MISSING");
        } else {
          if (verb == 'v') VFlags();
          PrintArg(f, args[arg_num], verb);
          arg_num++;
        }
      }
      // Extra operands; not reported when the format picks operands by index.
      if (!reordered && arg_num < args.size()) {
        // Without this the last verb's width or flags would shape the values listed in the note.
        ClearFlags(f);
        out.append("%!(EXTRA ");
        for (size_t k = arg_num; k < args.size(); k++) {
          if (k > arg_num) out.append(", ");
          const FmtArg& a = args[k];
          // A nil operand is written as the nil word alone, without the type and equals sign the
          // others get.
          if (a.vt_->traits(a.ptr_) & fmt_internal::kTraitNil) {
            out.append(kNil);
          } else {
            out.append(a.type_name());
            out.push_back('=');
            PrintArg(f, a, 'v');
          }
        }
        out.push_back(')');
      }
    }

    // %+v and %#v: the flags belong to the value's form, not to numbers.
    void VFlags() {
      // If the flags stayed where they were, "%+v" would put a plus before each positive number
      // inside the value. The call must come before PrintArg, which starts formatting.
      f.sharp_v_ = f.sharp_;
      f.sharp_ = false;
      f.plus_v_ = f.plus_;
      f.plus_ = false;
    }

    // Writes notes such as "%!d(MISSING)". No operand is touched, so this works when there is none
    // to name.
    void BadArg(char32_t verb, std::string_view what) {
      std::string& out = *f.out_;
      out.append("%!");
      AppendRune(&out, verb);
      out.push_back('(');
      out.append(what);
      out.push_back(')');
    }
  };

  static void DoPrint(F& f, FmtArgs args, bool println) {
    bool prev_string = false;
    for (size_t k = 0; k < args.size(); k++) {
      const bool is_string = args[k].is_string();
      // With println a space goes between all operands; otherwise only between two neighbours that
      // are both no strings. The operands 1, 2, "a", 3 give "1 2a3".
      if (k > 0 && (println || (!is_string && !prev_string))) f.out_->push_back(' ');
      ClearFlags(f);
      PrintArg(f, args[k], 'v');
      prev_string = is_string;
    }
    if (println) f.out_->push_back('\n');
  }
};

// Formats an element within a value under the verb and flags already in force. arg_ is switched to
// the element so that a bad-verb note names it and not its container, and both members are
// restored so that the container can carry on.
void FormatState::PrintNested(const FmtArg& arg) {
  const FmtArg* saved_arg = arg_;
  const int saved_depth = depth_;
  arg_ = &arg;
  depth_++;
  if (arg.vt_->traits(arg.ptr_) & fmt_internal::kTraitNil) {
    out_->append(kNil);
  } else {
    arg.vt_->format(*this, arg.ptr_);
  }
  arg_ = saved_arg;
  depth_ = saved_depth;
}

void FormatState::WriteBadVerb() {
  out_->append("%!");
  AppendRune(out_, verb_);
  out_->push_back('(');
  // erroring_ stops a loop: if the default form itself ends up here again, the inner call writes
  // the nil word and returns. Without it a value that rejects 'v' would recurse forever.
  if (arg_ != nullptr && !erroring_ && !(arg_->vt_->traits(arg_->ptr_) & fmt_internal::kTraitNil)) {
    out_->append(arg_->type_name());
    out_->push_back('=');
    // The value in its default form, with the same flags.
    const char32_t verb = verb_;
    verb_ = 'v';
    erroring_ = true;
    // Calls the format function directly and not through PrintArg, which would reset depth_ and
    // arg_.
    arg_->vt_->format(*this, arg_->ptr_);
    erroring_ = false;
    verb_ = verb;
  } else {
    out_->append(kNil);
  }
  out_->push_back(')');
}

std::string SprintfArgs(std::string_view format, FmtArgs args) {
  std::string out;
  FormatState f(&out);
  // The state holds a pointer to out, so the text grows in place and out must outlive f, as it
  // does here.
  FmtAccess::Printf{f, format, args}.Run();
  return out;
}

std::string SprintArgs(FmtArgs args) {
  std::string out;
  FormatState f(&out);
  FmtAccess::DoPrint(f, args, false);
  return out;
}

std::string SprintlnArgs(FmtArgs args) {
  std::string out;
  FormatState f(&out);
  FmtAccess::DoPrint(f, args, true);
  return out;
}

Error ErrorfArgs(std::string_view format, FmtArgs args) {
  std::string out;
  FormatState f(&out);
  // Must be set before the walk, as it is what allows %w. The error is then made from the finished
  // text alone.
  f.errorf_ = true;
  FmtAccess::Printf{f, format, args}.Run();
  return NewError(std::move(out));
}

namespace fmt_internal {

std::string Demangle(const char* mangled) {
  int status = 0;
  // With a null buffer the function allocates the result with malloc, so it is copied and then
  // released with free, not delete.
  char* text = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  // A name that cannot be demangled is returned as it came, so there is a type name to show in any
  // case.
  if (status != 0 || text == nullptr) return mangled;
  std::string out(text);
  std::free(text);
  return out;
}

void FormatBool(FormatState& f, bool v) {
  if (f.verb() == 't' || f.verb() == 'v') {
    FmtAccess::Pad(f, v ? "true" : "false");
  } else {
    f.WriteBadVerb();
  }
}

void FormatChar(FormatState& f, char c) {
  // A char reads as text under %v and %s and as a number otherwise. Going through unsigned char
  // keeps bytes from 0x80 up positive where char is signed.
  if (f.verb() == 'v' || f.verb() == 's') {
    FmtAccess::FmtS(f, std::string_view(&c, 1));
  } else {
    FmtAccess::FormatInt(f, static_cast<unsigned char>(c), false);
  }
}

void FormatInt(FormatState& f, uint64_t bits, bool is_signed) {
  FmtAccess::FormatInt(f, bits, is_signed);
}

void FormatFloat(FormatState& f, double v, int bits) { FmtAccess::FormatFloat(f, v, bits); }

void FormatComplex(FormatState& f, double re, double im, int bits) {
  FmtAccess::FormatComplex(f, re, im, bits);
}

void FormatText(FormatState& f, std::string_view s) { FmtAccess::FormatText(f, s); }

void FormatStringer(FormatState& f, const std::string& s) {
  // Admits the verbs that make sense for text; any other is reported against the original operand,
  // with its own type name, and not against the string made from it.
  switch (f.verb()) {
    case 'v':
    case 's':
    case 'x':
    case 'X':
    case 'q':
      FmtAccess::FormatText(f, s);
      break;
    default:
      f.WriteBadVerb();
  }
}

void FormatErrorValue(FormatState& f, const Error& err) {
  // An Error without a failure prints as the nil word, whatever the verb.
  if (err.ok()) {
    FmtAccess::Pad(f, kNil);
  } else {
    FormatStringer(f, err.ToString());
  }
}

// Bytes take the same route as text, so %x and %q behave alike for both.
void FormatBytes(FormatState& f, std::string_view bytes) { FmtAccess::FormatText(f, bytes); }

void FormatAbsent(FormatState& f) { FmtAccess::Pad(f, kNil); }

void SortEntries(std::vector<const void*>& entries, bool (*less)(const void*, const void*)) {
  // less receives the pointers stored in entries and must be a strict ordering, as std::sort
  // requires. Entries that compare equal may come out in either order.
  std::sort(entries.begin(), entries.end(), less);
}

void FormatAddress(FormatState& f, uintptr_t address) { FmtAccess::FormatAddress(f, address); }

bool IsBytesVerb(const FormatState& f) {
  // The verbs that treat a run of bytes as one text; 'v' and 'd' are not among them.
  const char32_t v = f.verb();
  return v == 's' || v == 'q' || v == 'x' || v == 'X';
}

}  // namespace fmt_internal
}  // namespace base
