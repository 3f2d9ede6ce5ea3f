/*
 * Holds a COM apartment for the lifetime of an object, and checks an object's answers to
 * QueryInterface against a table of interface IDs and expected results.
 */
#include "TestSupport.h"

#include <objbase.h>

#include <gtest/gtest.h>

namespace vxtest {

// The destructor leaves the apartment only if CoInitializeEx succeeded, S_FALSE included, because
// each successful call needs exactly one CoUninitialize.
ComApartment::ComApartment(DWORD model) : m_result(CoInitializeEx(nullptr, model))
{
}

ComApartment::~ComApartment()
{
    if (SUCCEEDED(m_result))
        CoUninitialize();
}

void expectInterfaces(IUnknown* object, std::initializer_list<InterfaceCase> cases)
{
    for (InterfaceCase const& c : cases) {
        // The out pointer starts nonzero, so the check below also proves that a failing
        // QueryInterface set it to null.
        void* out = reinterpret_cast<void*>(static_cast<uintptr_t>(0xdeadbeef));
        HRESULT const hr = object->QueryInterface(c.iid, &out);
        EXPECT_EQ(hr, c.result) << c.name << ": " << hex(hr);
        if (c.result == S_OK) {
            EXPECT_EQ(out, static_cast<void*>(object)) << c.name;
            // Expecting 1 after Release assumes the caller held exactly one reference beforehand.
            EXPECT_EQ(object->Release(), 1u) << c.name << ": QueryInterface should add one reference";
        } else {
            EXPECT_EQ(out, nullptr) << c.name;
        }
    }
}

}  // namespace vxtest
