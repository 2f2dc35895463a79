// The Model's download figures: what arrives from the channel, through either road, and the
// pace the window shows of it.

#include "controller/model.h"

#include "texts/texts.h"

#include <algorithm>

namespace velmora {

qint64 Model::received() const {
    return std::max<std::int64_t>(downloaded() - downloaded_.taken, 0);
}

qint64 Model::downloaded() const {
    const std::int64_t bytes = downloaded_.received();
    return downloaded_.planned ? std::min(bytes, *downloaded_.planned) : bytes;
}

void Model::receiving(std::int64_t bytes) {
    if (!busy_)
        return;
    downloaded_.receiving(bytes);
    notePace();
    emit receivedChanged();
}

void Model::alone(std::int64_t bytes, bool object) {
    if (!busy_)
        return;
    downloaded_.alone(bytes, object);
    notePace();
    emit receivedChanged();
}

void Model::arrived(std::int64_t bytes) {
    if (!busy_)
        return;
    downloaded_.window = bytes;
    notePace();
    emit receivedChanged();
}

void Model::take(std::int64_t bytes) {
    if (!busy_)
        return;
    downloaded_.taken += bytes;
    notePace();
    emit receivedChanged();
}

void Model::plan(std::int64_t bytes) {
    if (!busy_)
        return;
    downloaded_.planned = bytes;
    // The time left is of the download from here on: measured afresh.
    paceOf_.reset();
    notePace();
    emit receivedChanged();
    emit changed();
}

void Model::clearDownload() {
    downloaded_ = Downloaded();
    emit receivedChanged();
}

void Model::notePace() {
    if (!busy_)
        return;
    const std::int64_t arrived = downloaded();
    // Once its size is known the time left counts the download; before, the build, with what has
    // arrived beyond what is in place.
    if (phase_ && downloaded_.downloading(*phase_))
        paceOf_.note(Pace::Clock::now(), arrived, arrived, *downloaded_.planned);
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
