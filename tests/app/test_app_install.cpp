// The two programs as a user or a package meets them: --help and --version
// answer with the project's version, orvexa's even where no display could be
// opened, and `cmake --install` lays out every file the Debian package is
// made of, the help page where Help looks for it.
#include "ProcessRun.h"
#include "untVersion.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

QString ReadText(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

} // namespace

TEST(AppInstall, VersionIsTheProjectVersionEverywhere)
{
    EXPECT_STREQ(OrvexaVersion, ORVEXA_PROJECT_VERSION);
    const struct {
        const char* program;
        const char* name;
    } cases[] = {{ORVEXA_APP_PATH, "orvexa"}, {ORVEXA_CLI_PATH, "orvexa-cli"}};
    for (const auto& c : cases) {
        const TProcessResult r = RunProcess(QString::fromUtf8(c.program), {QStringLiteral("--version")});
        EXPECT_EQ(r.ExitCode, 0) << c.name << ": " << r.Err.toStdString();
        EXPECT_EQ(r.Out, QStringLiteral("%1 %2\n").arg(QLatin1String(c.name), QLatin1String(ORVEXA_PROJECT_VERSION)));
    }
}

// --help and --version are answered before Qt starts: with a platform that
// cannot start here (no X display), they still print and exit 0.
TEST(AppInstall, DesktopProgramAnswersHelpAndVersionWithoutADisplay)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), QDir::currentPath());
    for (const char* option : {"--help", "-h"}) {
        const TProcessResult r = RunProcess(QStringLiteral(ORVEXA_APP_PATH), {QLatin1String(option)}, env);
        EXPECT_EQ(r.ExitCode, 0) << option << ": " << r.Err.toStdString();
        EXPECT_TRUE(r.Out.startsWith(QStringLiteral("Usage: orvexa [options]\n"))) << r.Out.toStdString();
        EXPECT_TRUE(r.Out.contains(QStringLiteral("--version"))) << r.Out.toStdString();
        EXPECT_TRUE(r.Err.isEmpty()) << r.Err.toStdString();
    }
    for (const char* option : {"--version", "-v"}) {
        const TProcessResult r = RunProcess(QStringLiteral(ORVEXA_APP_PATH), {QLatin1String(option)}, env);
        EXPECT_EQ(r.ExitCode, 0) << option << ": " << r.Err.toStdString();
        EXPECT_EQ(r.Out, QStringLiteral("orvexa %1\n").arg(QLatin1String(ORVEXA_PROJECT_VERSION)));
    }
    EXPECT_FALSE(QFileInfo::exists(QStringLiteral("Velmora"))) << "--help must not open the store";
}

TEST(AppInstall, InstallLaysOutEveryFile)
{
    QTemporaryDir prefix;
    ASSERT_TRUE(prefix.isValid());
    const TProcessResult install = RunProcess(QStringLiteral(ORVEXA_CMAKE_COMMAND),
                             {QStringLiteral("--install"), QStringLiteral(ORVEXA_BINARY_DIR), QStringLiteral("--prefix"),
                              prefix.path()});
    ASSERT_EQ(install.ExitCode, 0) << install.Out.toStdString() << install.Err.toStdString();
    const QDir root(prefix.path());

    for (const char* program : {"bin/orvexa", "bin/orvexa-cli"})
        EXPECT_TRUE(QFileInfo(root.filePath(QLatin1String(program))).isExecutable()) << program;

    // Help looks beside the program, then in ../share/orvexa (untMain.cpp).
    const QString help = root.filePath(QStringLiteral("bin/../share/orvexa/Orvexa.html"));
    EXPECT_EQ(ReadText(help), ReadText(QStringLiteral(ORVEXA_SOURCE_DIR "/share/Orvexa.html")));
    EXPECT_FALSE(ReadText(help).isEmpty());

    const QString desktop = ReadText(root.filePath(QStringLiteral("share/applications/orvexa.desktop")));
    EXPECT_TRUE(desktop.contains(QStringLiteral("\nExec=orvexa\n"))) << desktop.toStdString();
    EXPECT_TRUE(desktop.contains(QStringLiteral("\nIcon=orvexa\n"))) << desktop.toStdString();

    // The icon the entry names, in the hicolor theme: scalable, and each
    // usual size drawn at that size with something on it.
    EXPECT_TRUE(ReadText(root.filePath(QStringLiteral("share/icons/hicolor/scalable/apps/orvexa.svg")))
                    .contains(QStringLiteral("<svg")));
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const QString path = root.filePath(QStringLiteral("share/icons/hicolor/%1x%1/apps/orvexa.png").arg(size));
        const QImage image(path);
        ASSERT_FALSE(image.isNull()) << path.toStdString();
        EXPECT_EQ(image.size(), QSize(size, size)) << path.toStdString();
        int drawn = 0;
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x)
                drawn += qAlpha(image.pixel(x, y)) > 0 ? 1 : 0;
        EXPECT_GT(drawn, size * size / 10) << path.toStdString();
        EXPECT_LT(drawn, size * size) << path.toStdString() << " has no transparent background";
    }

    EXPECT_TRUE(ReadText(root.filePath(QStringLiteral("share/bash-completion/completions/orvexa-cli")))
                    .contains(QStringLiteral("complete -F _orvexa_cli orvexa-cli")));
    if (QFileInfo::exists(QStringLiteral("/usr/share/doc/breeze-icon-theme/copyright"))) {
        EXPECT_TRUE(QFileInfo::exists(root.filePath(QStringLiteral("share/doc/orvexa/COPYING.breeze-icons"))));
    }
}

// The manual pages are made from the programs' own help: orvexa-cli(1) has a
// subsection for every command, with every option that command's --help
// lists, so a new option reaches the page by the next build.
TEST(AppInstall, ManualPagesHoldEveryCommandAndOption)
{
    const QString dir = QStringLiteral(ORVEXA_BINARY_DIR "/share/man/");
    const QString app = ReadText(dir + QStringLiteral("orvexa.1"));
    EXPECT_TRUE(app.contains(QStringLiteral(".TH ORVEXA 1 ")));
    EXPECT_TRUE(app.contains(QStringLiteral("\"orvexa " ORVEXA_PROJECT_VERSION "\"")));
    EXPECT_TRUE(app.contains(QStringLiteral("\\-\\-version"))) << app.toStdString();

    const QString cli = ReadText(dir + QStringLiteral("orvexa-cli.1"));
    EXPECT_TRUE(cli.contains(QStringLiteral(".TH ORVEXA-CLI 1 ")));
    EXPECT_TRUE(cli.contains(QStringLiteral("\"orvexa-cli " ORVEXA_PROJECT_VERSION "\"")));
    const TProcessResult overview = RunProcess(QStringLiteral(ORVEXA_CLI_PATH), {QStringLiteral("--help")});
    const QRegularExpression commandLine(QStringLiteral("^  ([a-z]+)  "), QRegularExpression::MultilineOption);
    int commands = 0;
    for (const QRegularExpressionMatch& m : commandLine.globalMatch(overview.Out)) {
        const QString command = m.captured(1);
        ++commands;
        const qsizetype section = cli.indexOf(QStringLiteral("\n.SS ") + command + QLatin1Char('\n'));
        ASSERT_GE(section, 0) << "no subsection for " << command.toStdString();
        const qsizetype next = cli.indexOf(QStringLiteral("\n.S"), section + 1);
        const QString body = cli.mid(section, next < 0 ? -1 : next - section);
        const TProcessResult help = RunProcess(QStringLiteral(ORVEXA_CLI_PATH), {command, QStringLiteral("--help")});
        const QRegularExpression option(QStringLiteral("(?<![\\w-])--([a-z][a-z-]*)"));
        for (const QRegularExpressionMatch& o : option.globalMatch(help.Out)) {
            const QString roff = QStringLiteral("\\-\\-") + QString(o.captured(1)).replace(QLatin1Char('-'), QStringLiteral("\\-"));
            EXPECT_TRUE(body.contains(roff)) << command.toStdString() << " lacks --" << o.captured(1).toStdString();
        }
    }
    EXPECT_GE(commands, 5) << overview.Out.toStdString();
}
