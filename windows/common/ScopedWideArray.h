#pragma once

// Sole owner of one wide-character array made with new[]; frees it on every way out of a scope.
class ScopedWideArray {
public:
    explicit ScopedWideArray(wchar_t* array) : m_array(array) {}
    ~ScopedWideArray() { delete[] m_array; }
    ScopedWideArray(ScopedWideArray const&) = delete;
    ScopedWideArray& operator=(ScopedWideArray const&) = delete;

    wchar_t* get() const { return m_array; }

private:
    wchar_t* m_array;
};
