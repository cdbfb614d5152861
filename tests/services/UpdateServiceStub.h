#pragma once

// A stand-in update service over HTTPS for the update check's tests: a certificate authority and a
// server certificate for 127.0.0.1 made with openssl, Python's http.server answering with them
// (update_service_stub.py names the modes), and a copy of the system's certificate folder that
// also trusts the authority. The system's own bundle does not: a check trusts the stub only on a
// thread that has `trust()` bound over the system folder (see support/PrivateMount.h).

#include "support/HostTools.h"
#include "support/PrivateMount.h"
#include "support/TemporaryFolder.h"

#include <juce_core/juce_core.h>

#include <memory>

class UpdateServiceStub
{
public:
    enum class Mode { answer, huge, redirect, stall };

    explicit UpdateServiceStub(Mode mode)
    {
        ok = makeCertificates() && makeTrust() && start(mode);
    }

    ~UpdateServiceStub()
    {
        if (server != nullptr)
            server->kill();
    }

    UpdateServiceStub(const UpdateServiceStub&) = delete;
    UpdateServiceStub& operator=(const UpdateServiceStub&) = delete;

    bool isRunning() const { return ok; }
    juce::String address() const { return "https://127.0.0.1:" + juce::String(port); }
    const juce::String& failure() const { return problem; }

    // The paths asked for so far, in order.
    juce::StringArray requests() const
    {
        juce::StringArray lines;
        lines.addLines(folder.path().getChildFile("requests.log").loadFileAsString());
        lines.removeEmptyStrings();
        return lines;
    }

    // Binds the certificate folder that trusts the stub over the system's, for this thread and the
    // threads it starts while the result lives.
    std::unique_ptr<PrivateMount> trust() const
    {
        return std::make_unique<PrivateMount>(folder.path().getChildFile("trust"), juce::File(systemCertificates));
    }

private:
    static constexpr const char* systemCertificates = "/etc/ssl/certs";

    bool run(const juce::StringArray& command, juce::String* output = nullptr)
    {
        const auto result = host_tools::run(command, true, 60);
        if (!result.started)
            return fail("cannot start " + command[0]);
        if (result.exitCode != 0)
            return fail(command.joinIntoString(" ") + " failed (" + juce::String(result.exitCode) + "): " + result.output);
        if (output != nullptr)
            *output = result.output.trim();
        return true;
    }

    bool fail(const juce::String& text)
    {
        problem = text;
        return false;
    }

    juce::String file(const char* name) const { return folder.path().getChildFile(name).getFullPathName(); }

    bool makeCertificates()
    {
        folder.write("server.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                                   "extendedKeyUsage=serverAuth\n");
        const juce::StringArray ecKey { "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes" };
        juce::StringArray authority { "openssl", "req", "-x509" };
        authority.addArray(ecKey);
        authority.addArray({ "-keyout", file("ca.key"), "-out", file("ca.crt"), "-days", "2", "-subj",
                             "/CN=Vocalith Test Authority", "-addext", "basicConstraints=critical,CA:TRUE",
                             "-addext", "keyUsage=critical,keyCertSign,cRLSign" });
        juce::StringArray request { "openssl", "req" };
        request.addArray(ecKey);
        request.addArray({ "-keyout", file("server.key"), "-out", file("server.csr"), "-subj", "/CN=127.0.0.1" });
        return run(authority) && run(request)
               && run({ "openssl", "x509", "-req", "-in", file("server.csr"), "-CA", file("ca.crt"), "-CAkey",
                        file("ca.key"), "-CAcreateserial", "-out", file("server.crt"), "-days", "2", "-extfile",
                        file("server.ext") });
    }

    // The system's certificate folder with the authority added to its bundle and as a hashed file.
    bool makeTrust()
    {
        const auto trust = folder.makeFolder("trust");
        for (const auto& entry : juce::RangedDirectoryIterator(juce::File(systemCertificates), false, "*",
                                                               juce::File::findFiles))
            if (!entry.getFile().copyFileTo(trust.getChildFile(entry.getFile().getFileName())))
                return fail("cannot copy " + entry.getFile().getFullPathName());
        const auto authority = juce::File(file("ca.crt")).loadFileAsString();
        const auto bundle = trust.getChildFile("ca-certificates.crt");
        if (!bundle.appendText("\n" + authority, false, false, "\n"))
            return fail("cannot extend the bundle");
        juce::String hash;
        return run({ "openssl", "x509", "-hash", "-noout", "-in", file("ca.crt") }, &hash)
               && trust.getChildFile(hash + ".0").replaceWithText(authority);
    }

    bool start(Mode mode)
    {
        const char* names[] = { "answer", "huge", "redirect", "stall" };
        const auto portFile = folder.path().getChildFile("port");
        server = std::make_unique<juce::ChildProcess>();
        if (!server->start({ VOCALITH_PYTHON3, VOCALITH_SOURCE_DIR "/tests/services/update_service_stub.py",
                             names[(int) mode], file("server.crt"), file("server.key"), portFile.getFullPathName(),
                             file("requests.log") },
                           0))
            return fail("cannot start the stub");
        // The stub writes its port once it listens; the test may run without a message loop.
        const auto deadline = juce::Time::getMillisecondCounter() + 60000;
        while (!portFile.existsAsFile() && server->isRunning() && juce::Time::getMillisecondCounter() < deadline)
            juce::Thread::sleep(5);
        if (!portFile.existsAsFile())
            return fail("the stub did not start");
        port = portFile.loadFileAsString().getIntValue();
        return port > 0;
    }

    TemporaryFolder folder { "vocalith-update-stub-" };
    std::unique_ptr<juce::ChildProcess> server;
    int port = 0;
    bool ok = false;
    juce::String problem;
};
