#include "window/ChannelModel.h"

#include <QBrush>
#include <QColor>
#include <algorithm>
#include <map>

namespace {

using std::chrono::duration_cast;
using std::chrono::seconds;

// "45 s", "3 min 05 s", "2 h 07 min": short enough for a column, exact enough to compare.
QString Duration(CoreClock::duration span) {
    const long long total = std::max<long long>(duration_cast<seconds>(span).count(), 0);
    if (total < 60) return QString("%1 s").arg(total);
    if (total < 3600)
        return QString("%1 min %2 s").arg(total / 60).arg(total % 60, 2, 10, QChar('0'));
    return QString("%1 h %2 min").arg(total / 3600).arg(total % 3600 / 60, 2, 10, QChar('0'));
}

long long Seconds(CoreClock::duration span) {
    return std::max<long long>(duration_cast<seconds>(span).count(), 0);
}

QString StateWord(const WorkerPool& pool, std::int32_t channel) {
    if (pool.IsStuck(channel)) return "stuck";
    return QString::fromUtf8(StateName(pool.Channels[static_cast<std::size_t>(channel)].State));
}

// Background and text colour for a state; the words are always there as well.
std::optional<std::pair<QColor, QColor>> StateColours(const QString& word) {
    static const std::map<QString, std::pair<QColor, QColor>> colours{
        {"running", {QColor(0xc8, 0xf0, 0xc8), Qt::black}},
        {"stuck", {QColor(0xff, 0xb0, 0x40), Qt::black}},
        {"stopping", {QColor(0xff, 0xf0, 0xa0), Qt::black}},
        {"ended", {QColor(0xd8, 0xd8, 0xd8), Qt::black}},
        {"restarting", {QColor(0xb8, 0xd8, 0xff), Qt::black}},
        {"could not start", {QColor(0xc0, 0x20, 0x20), Qt::white}},
        {"given up", {QColor(0x80, 0x00, 0x00), Qt::white}},
    };
    const auto found = colours.find(word);
    if (found == colours.end()) return std::nullopt;
    return found->second;
}

}  // namespace

ChannelModel::ChannelModel(WorkerPool& pool, QObject* parent)
    : QAbstractTableModel(parent), Pool(pool) {
    for (std::int32_t i = 0; i < ChannelCount; ++i) Rows[static_cast<std::size_t>(i)] = MakeRow(i);
}

int ChannelModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ChannelCount;
}

int ChannelModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant ChannelModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    static const std::array<const char*, ColumnCount> names{"Channel",    "Kind",       "State",
                                                            "Process id", "Up for",     "Restarts",
                                                            "Last end",   "Board text", "Text age"};
    if (section < 0 || section >= ColumnCount) return {};
    return tr(names[static_cast<std::size_t>(section)]);
}

QVariant ChannelModel::data(const QModelIndex& index, int role) const {
    if (!index.isValid() || index.row() >= ChannelCount || index.column() >= ColumnCount) return {};
    const Row& row = Rows[static_cast<std::size_t>(index.row())];
    const auto column = static_cast<std::size_t>(index.column());
    switch (role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            return row.Cells[column];
        case SortRole:
            if (index.column() == KindColumn || index.column() == StateColumn ||
                index.column() == LastEndColumn || index.column() == TextColumn)
                return row.Cells[column];
            return row.Keys[column];
        case StateWordRole:
            return row.StateWord;
        case KindRole:
            return QChar(KindLetter(index.row()));
        case BoardTextRole:
            return row.Cells[TextColumn];
        case Qt::BackgroundRole:
        case Qt::ForegroundRole:
            if (index.column() != StateColumn) return {};
            if (const auto colours = StateColours(row.StateWord))
                return QBrush(role == Qt::BackgroundRole ? colours->first : colours->second);
            return {};
        case Qt::TextAlignmentRole:
            if (index.column() == ChannelColumn || index.column() == PidColumn ||
                index.column() == RestartsColumn)
                return QVariant(Qt::AlignRight | Qt::AlignVCenter);
            return {};
        default:
            return {};
    }
}

ChannelModel::Row ChannelModel::MakeRow(std::int32_t channel) const {
    const auto i = static_cast<std::size_t>(channel);
    const ChannelStatus& status = Pool.Channels[i];
    const ChannelText& text = Pool.Texts[i];
    const auto now = Pool.Now();
    Row row;
    row.StateWord = StateWord(Pool, channel);
    row.Cells[ChannelColumn] = QString::number(channel);
    row.Keys[ChannelColumn] = channel;
    row.Cells[KindColumn] = QString::fromUtf8(KindName(KindLetter(channel)));
    row.Cells[StateColumn] = QString::fromStdString(Pool.DescribeState(channel));

    const bool alive =
        status.State == ChannelState::Running || status.State == ChannelState::Stopping;
    if (alive && Pool.WorkerHandles[i]) {
        row.Cells[PidColumn] = QString::number(Pool.WorkerHandles[i].Pid());
        row.Keys[PidColumn] = Pool.WorkerHandles[i].Pid();
    }
    if (alive && status.StartedAt != CoreClock::time_point{}) {
        row.Cells[UpColumn] = Duration(now - status.StartedAt);
        row.Keys[UpColumn] = Seconds(now - status.StartedAt);
    } else {
        row.Keys[UpColumn] = -1;
    }
    row.Cells[RestartsColumn] = QString::number(status.Restarts);
    row.Keys[RestartsColumn] = status.Restarts;
    if (status.LastEnd) {
        row.Cells[LastEndColumn] = QString("%1, %2 ago")
                                       .arg(QString::fromStdString(DescribeEnd(*status.LastEnd)),
                                            Duration(now - status.LastEnd->At));
    }
    if (text.Busy) {
        row.Cells[TextColumn] = QString::fromStdString(BusySlot);
    } else {
        row.Cells[TextColumn] = QString::fromStdString(text.Text);
    }
    if (text.ChangedAt != CoreClock::time_point{}) {
        row.Cells[TextAgeColumn] = Duration(now - text.ChangedAt);
        row.Keys[TextAgeColumn] = Seconds(now - text.ChangedAt);
    } else {
        row.Keys[TextAgeColumn] = -1;
    }
    return row;
}

void ChannelModel::Refresh() {
    // The view may be the only one watching the pool; reaping here keeps ended workers from
    // showing as running, and running what is due lets stops and restarts go on.
    Pool.ReapEnded();
    Pool.RunDue();
    Pool.ObserveBoard();
    int first = -1;
    auto flush = [this, &first](int end) {
        if (first < 0) return;
        emit dataChanged(index(first, 0), index(end - 1, ColumnCount - 1));
        first = -1;
    };
    for (std::int32_t i = 0; i < ChannelCount; ++i) {
        Row fresh = MakeRow(i);
        Row& cached = Rows[static_cast<std::size_t>(i)];
        if (fresh == cached) {
            flush(i);
            continue;
        }
        cached = std::move(fresh);
        if (first < 0) first = i;
    }
    flush(ChannelCount);
}

QStringList ChannelModel::StateWords() {
    QStringList words;
    for (int s = 0; s < ChannelStateCount; ++s) {
        words << QString::fromUtf8(StateName(static_cast<ChannelState>(s)));
        if (static_cast<ChannelState>(s) == ChannelState::Running) words << "stuck";
    }
    return words;
}

QString ChannelModel::CountsText() const {
    const QStringList words = StateWords();
    auto counts = [&](char kind) {
        QStringList parts;
        for (const QString& word : words) {
            int n = 0;
            for (std::int32_t i = 0; i < ChannelCount; ++i)
                if ((kind == 0 || KindLetter(i) == kind) &&
                    Rows[static_cast<std::size_t>(i)].StateWord == word)
                    ++n;
            if (n > 0) parts << QString("%1 %2").arg(n).arg(word);
        }
        return parts.join(", ");
    };
    return QString("ARS: %1 · FAX: %2 · all: %3").arg(counts(ArsKind), counts(FaxKind), counts(0));
}

std::optional<std::bitset<ChannelCount>> ParseChannelRange(const QString& text, QString& error) {
    std::bitset<ChannelCount> channels;
    if (text.trimmed().isEmpty()) return channels.set();
    auto number = [&](const QString& part, int& value) {
        bool ok = false;
        value = part.trimmed().toInt(&ok);
        if (!ok) {
            error = QObject::tr("\"%1\" is not a channel number").arg(part.trimmed());
            return false;
        }
        if (value < 0 || value > LastChannel) {
            error = QObject::tr("channel %1 is not between 0 and %2").arg(value).arg(LastChannel);
            return false;
        }
        return true;
    };
    for (const QString& part : text.split(',')) {
        const QStringList ends = part.split('-');
        int from = 0, to = 0;
        if (ends.size() > 2) {
            error = QObject::tr("\"%1\" is not a range like 100-149").arg(part.trimmed());
            return std::nullopt;
        }
        if (!number(ends[0], from)) return std::nullopt;
        to = from;
        if (ends.size() == 2 && !number(ends[1], to)) return std::nullopt;
        if (to < from) {
            error = QObject::tr("the range %1-%2 runs backwards").arg(from).arg(to);
            return std::nullopt;
        }
        for (int c = from; c <= to; ++c) channels.set(static_cast<std::size_t>(c));
    }
    return channels;
}

ChannelFilter::ChannelFilter(QObject* parent) : QSortFilterProxyModel(parent) {
    setSortRole(ChannelModel::SortRole);
}

QString ChannelFilter::SetRange(const QString& text) {
    QString error;
    auto parsed = ParseChannelRange(text, error);
    // Bad text filters nothing, rather than hiding channels by a guess.
    Range = text.trimmed().isEmpty() ? std::nullopt : parsed;
    invalidateFilter();
    return error;
}

void ChannelFilter::SetKind(char kind) {
    Kind = kind;
    invalidateFilter();
}

void ChannelFilter::SetState(const QString& word) {
    State = word;
    invalidateFilter();
}

void ChannelFilter::SetText(const QString& text) {
    Text = text;
    invalidateFilter();
}

bool ChannelFilter::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
    if (sourceRow < 0 || sourceRow >= ChannelCount) return false;
    if (Range && !Range->test(static_cast<std::size_t>(sourceRow))) return false;
    if (Kind != 0 && KindLetter(sourceRow) != Kind) return false;
    const QModelIndex index = sourceModel()->index(sourceRow, 0, sourceParent);
    if (!State.isEmpty() && index.data(ChannelModel::StateWordRole).toString() != State)
        return false;
    if (!Text.isEmpty() &&
        !index.data(ChannelModel::BoardTextRole).toString().contains(Text, Qt::CaseInsensitive))
        return false;
    return true;
}
