/*
 * Turns the pool's channels into cached table rows and decides which of them a table shows. The
 * model holds a ready-made row for each channel and answers views from that cache, so what is on
 * screen changes when Refresh() reads the pool again. Refresh() compares fresh rows with the
 * cached ones and announces just the runs that differ. The filter sits between the model and the
 * view and judges a row by the roles the model serves. In both, a source row's number is its
 * channel number.
 */
#include "window/ChannelModel.h"

#include <QBrush>
#include <QColor>
#include <algorithm>
#include <map>

#include "core/ChannelList.h"
#include "core/ChannelRow.h"
#include "core/Wording.h"

namespace {

QString Duration(long long seconds) {
    return QString::fromStdString(wording::Duration(std::chrono::seconds(seconds)));
}

// A string_view need not end in a null character, so its length goes along with it.
QString Word(ShownState state) {
    const std::string_view word = ShownWord(state);
    return QString::fromUtf8(word.data(), static_cast<qsizetype>(word.size()));
}

}  // namespace

ChannelModel::ChannelModel(const WorkerPool& pool, QObject* parent)
    : QAbstractTableModel(parent), Pool(pool) {
    // Filled without a signal, as no view can be attached yet; later changes go through Refresh().
    for (std::int32_t i = 0; i < ChannelCount; ++i) Rows[static_cast<std::size_t>(i)] = MakeRow(i);
}

// The table is flat: a valid parent is one of its cells, and a cell has no rows below it.
int ChannelModel::rowCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ChannelCount;
}

int ChannelModel::columnCount(const QModelIndex& parent) const {
    return parent.isValid() ? 0 : ColumnCount;
}

QVariant ChannelModel::headerData(int section, Qt::Orientation orientation, int role) const {
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole) return {};
    // The order must follow the Column enum, because the section number is the index.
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
            // The columns named here sort by their text, the others by Keys. A new text column
            // must be added to this list: its keys would stay 0 and its rows would all compare
            // equal.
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
        case OutdatedRole:
            return row.Outdated;
        case Qt::BackgroundRole:
        case Qt::ForegroundRole:
            if (index.column() != StateColumn) return {};
            // A state without colours of its own gives an empty variant, which leaves the view its
            // default ones.
            if (const auto colours = ColoursOf(row.State))
                return QBrush(QColor::fromRgb(role == Qt::BackgroundRole ? colours->Background
                                                                         : colours->Text));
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

// Builds the row that Refresh() compares with the cached one, so whatever is put into it also
// decides when a row counts as changed. Keys hold plain seconds where Cells hold wording: a row
// whose seconds moved on is announced even if its words stay the same.
ChannelModel::Row ChannelModel::MakeRow(std::int32_t channel) const {
    const ChannelRow shown = MakeChannelRow(Pool.Channel(channel), Pool.Now());
    Row row;
    row.State = shown.State;
    row.StateWord = Word(shown.State);
    row.Cells[ChannelColumn] = QString::number(channel);
    row.Keys[ChannelColumn] = channel;
    row.Cells[KindColumn] = QString::fromUtf8(KindName(KindLetter(channel)));
    row.Cells[StateColumn] = QString::fromStdString(shown.Detail);
    row.Outdated = shown.Outdated;
    // Beside the state, as status shows it: the worker runs a program since replaced.
    if (shown.Outdated) row.Cells[StateColumn] += tr(" · outdated");
    // Without a process the cell stays empty and the key 0, which sorts ahead of real process ids.
    if (shown.Pid) {
        row.Cells[PidColumn] = QString::number(*shown.Pid);
        row.Keys[PidColumn] = *shown.Pid;
    }
    row.Cells[UpColumn] = shown.UpSeconds ? Duration(*shown.UpSeconds) : QString();
    // With -1, a channel without an up time sorts below one that started 0 seconds ago.
    row.Keys[UpColumn] = shown.UpSeconds.value_or(-1);
    row.Cells[RestartsColumn] = QString::number(shown.Restarts);
    row.Keys[RestartsColumn] = shown.Restarts;
    // Both arguments go into one arg() call, so a percent sign in the words is not taken for a
    // place marker.
    if (shown.LastEnd)
        row.Cells[LastEndColumn] = QString("%1, %2 ago")
                                       .arg(QString::fromStdString(shown.LastEnd->Words),
                                            Duration(shown.LastEnd->SecondsAgo));
    // The text filter reads this cell too, so it finds busy channels by the BusySlot wording.
    row.Cells[TextColumn] = QString::fromStdString(shown.Busy ? BusySlot : shown.Text);
    row.Cells[TextAgeColumn] = shown.TextAgeSeconds ? Duration(*shown.TextAgeSeconds) : QString();
    row.Keys[TextAgeColumn] = shown.TextAgeSeconds.value_or(-1);
    return row;
}

// Joins neighbouring changed rows into one signal. `first` is where the current run began, or -1
// outside a run. If rows 3, 4, 5 and 9 changed, row 6 ends the first run and row 10 the second:
// the views hear of 3 to 5, then of 9.
void ChannelModel::Refresh() {
    int first = -1;
    // `end` is the row after the run, hence the end - 1.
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
        // Stored before the run is announced, as views read the new values back on the signal.
        cached = std::move(fresh);
        if (first < 0) first = i;
    }
    // A run that reaches the last channel has no unchanged row after it to end it.
    flush(ChannelCount);
}

QStringList ChannelModel::StateWords() {
    QStringList words;
    for (ShownState state : ShownStates) words << Word(state);
    return words;
}

// Counts the cached rows, so the figures agree with the table as of the last Refresh(). States
// that no channel of the kind is in are left out.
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
    QString text =
        QString("ARS: %1 · FAX: %2 · all: %3").arg(counts(ArsKind), counts(FaxKind), counts(0));
    const auto outdated =
        std::count_if(Rows.begin(), Rows.end(), [](const Row& row) { return row.Outdated; });
    if (outdated > 0) text += QString(" · outdated: %1").arg(outdated);
    return text;
}

// `error` is written on failure alone, so the caller should pass it in empty.
std::optional<std::bitset<ChannelCount>> ParseChannelRange(
    const QString& text, QString& error, const std::bitset<ChannelCount>& outdated) {
    std::string why;
    auto channels = ParseChannelList(text.toStdString(), why, outdated);
    if (!channels) error = QString::fromStdString(why);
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
    // Which rows are outdated changes as the pool finds them: the rows say, not the text.
    QString ignored;
    // The text is parsed twice, first with no channel outdated, then with every one. A difference
    // means that it names the outdated ones: "0-9,outdated" gives ten channels, then all of them.
    // A list that already covers every channel shows no difference and needs none.
    const auto withEvery = ParseChannelRange(text, ignored, std::bitset<ChannelCount>().set());
    RangeNamesOutdated = Range && withEvery && *withEvery != *Range;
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

// A row must pass every filter that is set; an unset one lets it through. The range test alone has
// a second way in: with "0-9,outdated", channel 42 passes while its worker is outdated. Column 0
// will do for the lookups, since these roles answer for the whole row.
bool ChannelFilter::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
    if (sourceRow < 0 || sourceRow >= ChannelCount) return false;
    const QModelIndex index = sourceModel()->index(sourceRow, 0, sourceParent);
    if (Range && !Range->test(static_cast<std::size_t>(sourceRow)) &&
        !(RangeNamesOutdated && index.data(ChannelModel::OutdatedRole).toBool()))
        return false;
    if (Kind != 0 && KindLetter(sourceRow) != Kind) return false;
    if (!State.isEmpty() && index.data(ChannelModel::StateWordRole).toString() != State)
        return false;
    if (!Text.isEmpty() &&
        !index.data(ChannelModel::BoardTextRole).toString().contains(Text, Qt::CaseInsensitive))
        return false;
    return true;
}
