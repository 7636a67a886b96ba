// The resolver's wire format: queries byte for byte, names through
// compression pointers, and the judgement of answers, starting from one
// literal answer (a CNAME with compressed names, then the A record) that
// each case corrupts in its own way.
#include "macos/dns_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace ryn::macos::dns;
using Bytes = std::vector<uint8_t>;

Bytes query(const std::string &name, uint16_t id = 0xBEEF) {
    Bytes out(600);
    out.resize(buildQuery(name, id, out.data(), out.size()));
    return out;
}

TEST(DnsQuery, IsTheRfcLayout) {
    const Bytes expected = {0xBE, 0xEF, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0,  // id, RD, one question
                            4, 'h', 'o', 's', 't', 4, 't', 'e', 's', 't', 0,  // host.test
                            0, 1, 0, 1};                                      // A, IN
    EXPECT_EQ(query("host.test"), expected);
    EXPECT_EQ(query("host.test."), expected) << "an absolute name";
}

TEST(DnsQuery, NamesThatCannotBeEncodedAreRefused) {
    const std::string label63(63, 'a');
    // 3 labels of 63 and one of 61: 4 + 63 * 3 + 61 + 1 = 255 bytes encoded.
    const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    struct Case {
        std::string name;
        bool encodes;
    } cases[] = {
        {"", false},           {".", false},          {"a..b", false},        {".a", false},
        {"a.", true},          {label63, true},       {label63 + "a", false}, {longest, true},
        {longest + "b", false}, {"a.." , false},
    };
    for (const Case &c : cases) EXPECT_EQ(!query(c.name).empty(), c.encodes) << '"' << c.name << '"';
    Bytes small(20);
    EXPECT_EQ(buildQuery("host.test", 1, small.data(), small.size()), 0u) << "buffer too small";
}

// Answer to the query for alias.test (id 0x1234): alias.test CNAME
// host.test, host.test A 10.7.0.20, every name after the question
// compressed.
const Bytes kCnameAnswer = {
    0x12, 0x34, 0x81, 0x80, 0, 1, 0, 2, 0, 0, 0, 0,
    5, 'a', 'l', 'i', 'a', 's', 4, 't', 'e', 's', 't', 0, 0, 1, 0, 1,  // question at 12
    0xC0, 12, 0, 5, 0, 1, 0, 0, 0, 60, 0, 7,                            // CNAME record at 28
    4, 'h', 'o', 's', 't', 0xC0, 18,                                    // its data at 40: host + "test" at 18
    0xC0, 40, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4,                            // A record at 47, named by pointer to 40
    10, 7, 0, 20,
};

TEST(DnsName, ExpandsThroughPointersAndReportsItsOwnLength) {
    std::string name;
    EXPECT_EQ(readName(kCnameAnswer.data(), kCnameAnswer.size(), 12, &name), 12u);
    EXPECT_EQ(name, "alias.test");
    EXPECT_EQ(readName(kCnameAnswer.data(), kCnameAnswer.size(), 40, &name), 7u) << "up to its first pointer";
    EXPECT_EQ(name, "host.test");
    EXPECT_EQ(readName(kCnameAnswer.data(), kCnameAnswer.size(), 47, &name), 2u);
    EXPECT_EQ(name, "host.test");
}

TEST(DnsName, MalformedNamesAreRefused) {
    auto at0 = [](const Bytes &b) { return readName(b.data(), b.size(), 0, nullptr); };
    EXPECT_EQ(at0({0xC0, 0x00}), 0u) << "a pointer to itself";
    EXPECT_EQ(at0({0xC0, 0x02, 0xC0, 0x00}), 0u) << "two pointers in a loop";
    EXPECT_EQ(at0({0xC0, 0x40}), 0u) << "a pointer past the end";
    EXPECT_EQ(at0({0xC0}), 0u) << "half a pointer";
    EXPECT_EQ(at0({5, 'a', 'b'}), 0u) << "a label past the end";
    EXPECT_EQ(at0({3, 'a', 'b', 'c'}), 0u) << "no terminating zero";
    EXPECT_EQ(at0({0x41, 'a', 0}), 0u) << "an unknown label type";
    // A chain of 17 pointers, each to the next, before the name itself.
    Bytes chain;
    for (int i = 0; i < 17; ++i) {
        chain.push_back(0xC0);
        chain.push_back(static_cast<uint8_t>(2 * (i + 1)));
    }
    chain.insert(chain.end(), {1, 'x', 0});
    EXPECT_EQ(at0(chain), 0u) << "too many pointers";
    chain.erase(chain.begin(), chain.begin() + 2);  // 16 pointers still point two bytes on
    for (size_t i = 0; i + 1 < chain.size() - 3; i += 2) chain[i + 1] = static_cast<uint8_t>(i + 2);
    EXPECT_EQ(at0(chain), 2u) << "sixteen pointers are fine";
    // Labels that expand past 255 bytes through a pointer back to the start.
    Bytes longName;
    for (int i = 0; i < 4; ++i) {
        longName.push_back(63);
        longName.insert(longName.end(), 63, 'a');
    }
    longName.push_back(0);
    EXPECT_EQ(at0(longName), 0u) << "256 bytes encoded";
}

TEST(DnsAnswer, Judgement) {
    auto judge = [](Bytes b, const char *name = "alias.test", uint16_t id = 0x1234) {
        return readAnswer(b.data(), b.size(), id, name);
    };
    Answer ok = judge(kCnameAnswer);
    EXPECT_EQ(ok.verdict, Verdict::Address);
    EXPECT_EQ(ok.address, 0x0A070014u);
    EXPECT_EQ(judge(kCnameAnswer, "ALIAS.Test.").verdict, Verdict::Address) << "case and the root dot";

    struct Case {
        const char *what;
        void (*corrupt)(Bytes &);
        Verdict verdict;
    } cases[] = {
        {"another identifier", [](Bytes &b) { b[1] = 0x35; }, Verdict::NotOurs},
        {"not a response", [](Bytes &b) { b[2] &= 0x7F; }, Verdict::NotOurs},
        {"another question", [](Bytes &b) { b[13] = 'e'; }, Verdict::NotOurs},
        {"another question type", [](Bytes &b) { b[25] = 28; }, Verdict::NotOurs},
        {"NXDOMAIN", [](Bytes &b) { b[3] = 0x83; }, Verdict::NoAddress},
        {"no answers", [](Bytes &b) { b[7] = 0; }, Verdict::NoAddress},
        {"only the CNAME", [](Bytes &b) { b[7] = 1; }, Verdict::NoAddress},
        {"an A record of 5 bytes", [](Bytes &b) { b[58] = 5; b.push_back(0); }, Verdict::NoAddress},
        {"an A record of 3 bytes", [](Bytes &b) { b[58] = 3; b.pop_back(); }, Verdict::NoAddress},
        {"class CH", [](Bytes &b) { b[52] = 3; }, Verdict::NoAddress},
        {"data longer than the message", [](Bytes &b) { b[58] = 40; }, Verdict::Malformed},
        {"a record cut short", [](Bytes &b) { b.resize(52); }, Verdict::Malformed},
        {"more records announced than sent", [](Bytes &b) { b[7] = 3; }, Verdict::Address},
        {"the question cut short", [](Bytes &b) { b.resize(20); }, Verdict::Malformed},
        {"a header only", [](Bytes &b) { b.resize(12); }, Verdict::Malformed},
        {"less than a header", [](Bytes &b) { b.resize(11); }, Verdict::NotOurs},
    };
    for (const Case &c : cases) {
        Bytes b = kCnameAnswer;
        c.corrupt(b);
        EXPECT_EQ(judge(b).verdict, c.verdict) << c.what;
    }
    EXPECT_EQ(judge(kCnameAnswer, "host.test").verdict, Verdict::NotOurs);
}

}  // namespace
