// Two things the manifests' readers share below the product manifest: how a
// number in a manifest is read, and the fail-condition switch the product
// manifest sets and the language strings (among others) consult.
#pragma once
#include <cstdint>
#include <string>

// A signed decimal number: leading white space skipped, an optional sign,
// then digits; 0 when the text does not start with a number, clamped to the
// 32-bit range.
int32_t ReadDecimal(const std::wstring& text);

// The process-wide fault-injection switch: the manifest's FailCondition, 0
// until a manifest is loaded. The workflow asks at fixed points whether it
// equals the point's number.
int32_t GetFailCondition();
void SetFailCondition(int32_t value);
bool IsFailCondition(int32_t point);
