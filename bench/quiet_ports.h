#pragma once

#include "app/ports.h"

// Dialogs that nobody answers and a browser that opens nothing, for benchmarks
// that run the real window without a person in front of it.
class QuietDialogs final : public Dialogs {
public:
    void show(MessageKind, const QString&, const QString&, const QString&) override {}
    bool ask(const QString&, const QString&, const QString&) override { return false; }
    QString choose_folder(const QString&, const QString&) override { return {}; }
    std::optional<double> ask_number(const QString&, const QString&, double, double,
                                     double) override {
        return std::nullopt;
    }
    std::optional<proxy_login::Login> ask_login(const QString&, const QString&) override {
        return std::nullopt;
    }
};

class QuietBrowser final : public Browser {
public:
    void open(const QUrl&) override {}
};
