// The barcode symbology tables: numbers to names, and the identifier texts
// of extended barcode events to numbers. Pure functions over constant
// tables; any thread.
#include "ryn_terminal.h"

#include <cstring>

namespace {

struct Named {
    int number;
    const char *name;
};
// Symbology numbers to display names. Numbers missing here, such as 14 or 20, get the caller's
// default text.
constexpr Named kNames[] = {
    {-1, "QXBarCode_Unknown"},
    {1, "QXBarCode_EAN13"},
    {2, "QXBarCode_EAN8"},
    {3, "QXBarCode_UPCA"},
    {4, "QXBarCode_UPCE"},
    {5, "QXBarCode_EAN13_2"},
    {6, "QXBarCode_EAN8_2"},
    {7, "QXBarCode_UPCA_2"},
    {8, "QXBarCode_UPCE_2"},
    {9, "QXBarCode_EAN13_5"},
    {10, "QXBarCode_EAN8_5"},
    {11, "QXBarCode_UPCA_5"},
    {12, "QXBarCode_UPCE_5"},
    {13, "QXBarCode_Code39"},
    {15, "QXBarCode_Interleaved2of5"},
    {16, "QXBarCode_Standard2of5"},
    {17, "QXBarCode_Matrix2of5"},
    {19, "QXBarCode_CodaBar"},
    {21, "QXBarCode_MSI"},
    {22, "QXBarCode_Plessey"},
    {23, "QXBarCode_Code128"},
    {25, "QXBarCode_93"},
    {26, "QXBarCode_11"},
    {27, "QXBarCode_Telepen"},
    {29, "QXBarCode_Code39_ItalianCPI"},
    {30, "QXBarCode_CodaBlockA"},
    {31, "QXBarCode_CodaBlockF"},
    {33, "QXBarCode_PDF417"},
    {34, "QXBarCode_GS1_128"},
    {35, "QXBarCode_ISBT128"},
    {36, "QXBarCode_MicroPDF"},
    {37, "QXBarCode_GS1_DataBarOmni"},
    {38, "QXBarCode_GS1_DataBarLimited"},
    {39, "QXBarCode_GS1_DataBarExpanded"},
    {40, "QXBarCode_DataMatrix"},
    {41, "QXBarCode_QRCode"},
    {42, "QXBarCode_Maxicode"},
    {43, "QXBarcode_UPCE1"},
    {74, "QXBarCode_Aztec"},
};

struct Coded {
    const char *code;
    int number;
};
// Identifier texts to symbology numbers. Every number here has a name in kNames, but several
// names, such as 5 through 12, have no text.
constexpr Coded kCodes[] = {
    {"F", 1},   {"FF", 2},  {"A0", 3},  {"E0", 4},  {"B1", 13}, {"B2", 15}, {"B5", 16}, {"B4", 17},
    {"B7", 19}, {"B8", 21}, {"C2", 22}, {"B3", 23}, {"B6", 25}, {"C1", 26}, {"C6", 27}, {"K0", 30},
    {"K1", 31}, {"C7", 33}, {"C8", 36}, {"D3", 74}, {"C9", 34}, {"C5", 39}, {"C4", 38}, {"C3", 37},
    {"D0", 40}, {"D1", 41}, {"D2", 42},
};

}  // namespace

extern "C" {

const char *bcrSymbologyToText(int number) {
    for (const Named &n : kNames)
        if (n.number == number) return n.name;
    return "???";
}

// Matching is exact and case-sensitive, so "ff" or "F " finds nothing. Null or unmatched text
// gives -1, which kNames also names, so passing the result to bcrSymbologyToText always yields a
// table name.
int bcrCodeUDSIToSymbology(const char *code) {
    if (!code) return -1;
    for (const Coded &c : kCodes)
        if (std::strcmp(c.code, code) == 0) return c.number;
    return -1;
}

}  // extern "C"
