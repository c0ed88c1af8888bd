/*
 * Lowers the process's soft file-size limit and puts back both the limit and the SIGXFSZ action
 * once, through Restore or the destructor.
 */
#include "vesper_testsupport/FileSizeLimit.h"

#include <signal.h>

namespace VesperTest {

FileSizeLimit::FileSizeLimit(uint64_t bytes) : m_saved(), m_savedHandler(SIG_DFL), m_ok(false)
{
    if (getrlimit(RLIMIT_FSIZE, &m_saved) != 0) {
        return;
    }
    // Ignored before the cap is set, so no write can meet the cap with the old action still in
    // place.
    m_savedHandler = signal(SIGXFSZ, SIG_IGN);
    struct rlimit cap = m_saved;
    // The hard limit is left alone, so raising the soft one again needs no privilege.
    cap.rlim_cur = static_cast<rlim_t>(bytes);
    m_ok = setrlimit(RLIMIT_FSIZE, &cap) == 0;
    if (!m_ok) {
        signal(SIGXFSZ, m_savedHandler);
    }
}

FileSizeLimit::~FileSizeLimit()
{
    Restore();
}

void FileSizeLimit::Restore()
{
    if (m_ok) {
        setrlimit(RLIMIT_FSIZE, &m_saved);
        signal(SIGXFSZ, m_savedHandler);
        m_ok = false;
    }
}

}  // namespace VesperTest
