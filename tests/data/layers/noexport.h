/*
 * Declares one free function in namespace qv, without an export macro.
 */
#pragma once
namespace qv {
int f();
}
