#pragma once

#include <QString>
#include <QStringList>

// The new launcher, started on its own so that it outlives this one: whether it
// still runs, and ending it when it does not confirm in time.
class NewProgram {
public:
    NewProgram() = default;
    NewProgram(const NewProgram&) = delete;
    NewProgram& operator=(const NewProgram&) = delete;
    ~NewProgram();

    // An error description, empty once it runs.
    QString start(const QString& program, const QStringList& arguments, const QString& working_dir);
    bool running() const;
    // Ends it and waits until it has ended, so that its files can be renamed.
    void end();

private:
    qint64 pid_ = 0;
#ifdef Q_OS_WIN
    void* handle_ = nullptr; // held, so that the id cannot name another process later
#endif
};
