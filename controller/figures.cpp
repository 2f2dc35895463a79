// The Model's download figures: what arrives from the channel, through either road, and the
// pace the window shows of it.

#include "controller/model.h"

#include "texts/texts.h"

#include <algorithm>

namespace velmora {

qint64 Model::received() const {
    return std::max<std::int64_t>(downloaded() - taken_, 0);
}

qint64 Model::downloaded() const {
    // What was taken was received: a window's bodies are taken after they arrive.
    const std::int64_t bytes = std::max(whole_ + partial_ + window_, taken_);
    return planned_ ? std::min(bytes, *planned_) : bytes;
}

void Model::receiving(std::int64_t bytes) {
    if (!busy_)
        return;
    partial_ = bytes;
    notePace();
    emit receivedChanged();
}

void Model::alone(std::int64_t bytes, bool object) {
    if (!busy_)
        return;
    partial_ = 0;
    if (object)
        whole_ += bytes;
    notePace();
    emit receivedChanged();
}

void Model::arrived(std::int64_t bytes) {
    if (!busy_)
        return;
    window_ = bytes;
    notePace();
    emit receivedChanged();
}

void Model::take(std::int64_t bytes) {
    if (!busy_)
        return;
    taken_ += bytes;
    notePace();
    emit receivedChanged();
}

void Model::plan(std::int64_t bytes) {
    if (!busy_)
        return;
    planned_ = bytes;
    // The time left is of the download from here on: measured afresh.
    paceOf_.reset();
    notePace();
    emit receivedChanged();
    emit changed();
}

void Model::clearDownload() {
    whole_ = partial_ = window_ = taken_ = 0;
    planned_.reset();
    emit receivedChanged();
}

void Model::notePace() {
    if (!busy_)
        return;
    const std::int64_t arrived = downloaded();
    // Once its size is known the time left counts the download; before, the build, with what has
    // arrived beyond what is in place.
    if (planned_ && *planned_ > 0 && phase_ == Phase::installing)
        paceOf_.note(Pace::Clock::now(), arrived, arrived, *planned_);
    else
        paceOf_.note(Pace::Clock::now(), arrived, done_ + received(), total_);
}

// The text is made on the timer's ticks (and a change of language) only: the reports of a run of
// small objects come by the thousand a second.
void Model::showPace() {
    if (!busy_)
        return;
    notePace();
    const auto now = Pace::Clock::now();
    QString pace = QString::fromStdString(texts::pace(uk_, paceOf_.rate(now), paceOf_.left(now)));
    if (pace != pace_) {
        pace_ = std::move(pace);
        emit paceChanged();
    }
}

void Model::stopPace() {
    paceTimer_.stop();
    pace_.clear();
    emit paceChanged();
}

} // namespace velmora
