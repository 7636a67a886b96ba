/*
 * Starts the request record as spaces, stores fields through setZeroPadded, and copies the whole
 * record out for sending.
 */
#include "macos/transaction_objects.h"

#include <cstring>

namespace ryn::macos {

CTransactionIn::CTransactionIn() { std::memset(record_, ' ', sizeof record_); }

int CTransactionIn::setData(char *field, size_t width, const char *value) {
    return ryn::terminal::setZeroPadded(field, width, value) ? 1 : 0;
}

void CTransactionIn::fillRequestRecord(char *record) const { std::memcpy(record, record_, sizeof record_); }

}  // namespace ryn::macos
