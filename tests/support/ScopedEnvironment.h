#pragma once

// Environment variables set for one scope and put back as they were when it ends.

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

class ScopedEnvironment
{
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    ~ScopedEnvironment()
    {
        for (const auto& [name, value] : saved)
            apply(name, value);
    }

    // An empty optional unsets the variable.
    void set(const std::string& name, const std::optional<std::string>& value)
    {
        if (saved.find(name) == saved.end())
        {
            const char* old = std::getenv(name.c_str());
            saved[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
        }
        apply(name, value);
    }

private:
    static void apply(const std::string& name, const std::optional<std::string>& value)
    {
#if defined(_WIN32)
        // The C runtime's own form: it updates the process environment too (GetEnvironmentVariableW
        // sees it), and an empty value removes the variable.
        ::_putenv_s(name.c_str(), value ? value->c_str() : "");
#else
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
#endif
    }

    std::map<std::string, std::optional<std::string>> saved;
};
