// Output of the CSG stage in brush order. The world's brushes are cut on
// the thread pool; each brush's records (and messages) are collected in a
// buffer of its own and written as soon as every earlier brush is done, so
// the face, detail-brush and -viewsurface files and the log are the same
// whatever the thread count.
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "csg.h"
#include "threads.h"
#include "winding.h"

int c_csgfaces = 0;
int c_outfaces = 0;
int c_tiny = 0;
int c_tiny_clip = 0;

namespace {

struct CSGOutput {
    std::string faces[NUM_HULLS];
    std::string detail[NUM_HULLS];
    // The drawing of each face record, for -viewsurface.
    std::vector<std::string> views[NUM_HULLS];
    item_messages_t messages;
    int csgfaces = 0, outfaces = 0, tiny = 0, tiny_clip = 0;

    // Empties the buffer for another brush; the strings keep their room.
    void clear()
    {
        for (int h = 0; h < NUM_HULLS; h++) {
            faces[h].clear();
            detail[h].clear();
            views[h].clear();
        }
        messages.clear();
        csgfaces = outfaces = tiny = tiny_clip = 0;
    }
};

thread_local CSGOutput* t_out = nullptr;

// Toggle shared by every face write of the run: every second face is drawn.
bool s_viewtoggle = false;

void WriteOrDie(FILE* f, const std::string& s)
{
    if (f && !s.empty() && fwrite(s.data(), 1, s.size(), f) != s.size())
        Error("File write failure");
}

void DrawToFile(int hull, const std::string& drawing)
{
    s_viewtoggle = !s_viewtoggle;
    if (s_viewtoggle)
        WriteOrDie(out_view[hull], drawing);
}

// Writes one brush's buffer to the files and prints its messages. Returns
// false when the brush stopped with an error (its message is kept for the
// caller, who ends the run once the pool is done).
bool FlushOutput(CSGOutput& o, std::string* error)
{
    if (!PrintItemMessages(o.messages, error))
        return false;
    for (int h = 0; h < NUM_HULLS; h++) {
        WriteOrDie(out[h], o.faces[h]);
        WriteOrDie(out_detailbrush[h], o.detail[h]);
        if (g_viewsurface)
            for (const std::string& v : o.views[h])
                DrawToFile(h, v);
    }
    c_csgfaces += o.csgfaces;
    c_outfaces += o.outfaces;
    c_tiny += o.tiny;
    c_tiny_clip += o.tiny_clip;
    return true;
}

// State of one entity's CSG run.
int s_firstbrush = 0;
int s_numbrushes = 0;
std::vector<std::unique_ptr<CSGOutput>> s_outputs;
std::vector<char> s_done;
int s_nextflush = 0;
bool s_stopped = false;
std::string s_error;

// Finished buffers are written by whichever thread gets the flush lock;
// the others go on cutting brushes. The pool lock is not held meanwhile, so
// handing out work never waits for file output.
std::mutex s_statelock;  // s_outputs, s_done, s_spare
// Written buffers, kept for the next brushes: a buffer is filled on one
// thread and written on another, and reusing its room saves the allocator
// that traffic between threads.
std::vector<CSGOutput*> s_spare;

CSGOutput* TakeSpareOutput()
{
    {
        std::lock_guard<std::mutex> state(s_statelock);
        if (!s_spare.empty()) {
            CSGOutput* o = s_spare.back();
            s_spare.pop_back();
            return o;
        }
    }
    return new CSGOutput;
}

void ReturnSpareOutput(CSGOutput* o)
{
    o->clear();
    std::lock_guard<std::mutex> state(s_statelock);
    s_spare.push_back(o);
}

void FreeSpareOutputs()
{
    for (CSGOutput* o : s_spare)
        delete o;
    s_spare.clear();
}
std::mutex s_flushlock;  // file output, s_nextflush, the counters

// Takes the next buffer when its brush is done (under the state lock; only
// the holder of the flush lock calls it, so buffers leave in brush order).
CSGOutput* TakeNextReady()
{
    std::lock_guard<std::mutex> state(s_statelock);
    if (s_nextflush < s_numbrushes && s_done[s_nextflush])
        return s_outputs[s_nextflush++].release();
    return nullptr;
}

bool NextIsReady()
{
    std::lock_guard<std::mutex> state(s_statelock);
    return s_nextflush < s_numbrushes && s_done[s_nextflush];
}

void FlushReady()
{
    while (true) {
        std::unique_lock<std::mutex> flush(s_flushlock, std::try_to_lock);
        if (!flush.owns_lock())
            return;  // the thread holding it sees this buffer when it checks again
        while (CSGOutput* o = TakeNextReady()) {
            if (!s_stopped && !FlushOutput(*o, &s_error))
                s_stopped = true;
            ReturnSpareOutput(o);
        }
        flush.unlock();
        if (!NextIsReady())
            return;
    }
}

// With more than one thread a writer thread of its own writes the buffers
// in brush order as they become ready, so no worker stops cutting brushes
// to write; it waits on s_ready for the brush it is to write next.
std::atomic<bool> s_haswriter{false};
std::condition_variable s_ready;

void CSGBrushItem(int item)
{
    CSGOutput* o = TakeSpareOutput();
    t_out = o;
    {
        ItemMessageScope scope(&o->messages);
        CSGBrush(s_firstbrush + item);
    }
    t_out = nullptr;
    bool wake = false;
    {
        std::lock_guard<std::mutex> state(s_statelock);
        s_outputs[item].reset(o);
        s_done[item] = 1;
        wake = item == s_nextflush;
    }
    if (s_haswriter) {
        if (wake)
            s_ready.notify_one();
    } else {
        FlushReady();
    }
}

// The writer: every buffer in brush order, until all are written or the
// run is stopped by a failure.
void WriteInOrder()
{
    std::unique_lock<std::mutex> state(s_statelock);
    while (s_nextflush < s_numbrushes && !ThreadRunStopped()) {
        if (!s_done[s_nextflush]) {
            s_ready.wait(state);
            continue;
        }
        CSGOutput* o = s_outputs[s_nextflush++].release();
        state.unlock();
        {
            std::lock_guard<std::mutex> flush(s_flushlock);
            if (!s_stopped && !FlushOutput(*o, &s_error))
                s_stopped = true;
        }
        ReturnSpareOutput(o);
        state.lock();
    }
}

void CSGBrushesOnPool()
{
    ThreadRunOptions options;
    options.sparethreads = 1;  // thread ThreadCount() becomes the writer
    options.onstop = [] {
        { std::lock_guard<std::mutex> state(s_statelock); }
        s_ready.notify_all();
    };
    RunThreadsOn(
        s_numbrushes, g_estimate,
        [](int threadnum) {
            const int workers = ThreadCount();
            s_haswriter = workers > 1;
            if (threadnum >= workers) {
                if (threadnum == workers && s_haswriter)
                    WriteInOrder();
                return;
            }
            for (int item; (item = GetThreadWork()) != -1;)
                CSGBrushItem(item);
        },
        options);
    s_haswriter = false;
}

}  // namespace

bool CSGBrushesInOrder(int first, int count, bool onpool, std::string& error)
{
    s_firstbrush = first;
    s_numbrushes = count;
    s_outputs.clear();
    s_outputs.resize(s_numbrushes);
    s_done.assign(s_numbrushes, 0);
    s_nextflush = 0;
    s_stopped = false;
    s_error.clear();
    if (onpool) {
        CSGBrushesOnPool();
        FlushReady();
    } else {
        for (int i = 0; i < s_numbrushes && !s_stopped; i++)
            CSGBrushItem(i);
    }
    s_outputs.clear();
    s_done.clear();
    FreeSpareOutputs();
    error = s_error;
    return !s_stopped;
}

bool CSGBrushFailed()
{
    return t_out && ItemMessagesFailed(t_out->messages);
}

void CountTinyClip()
{
    if (t_out)
        t_out->tiny_clip++;
    else
        c_tiny_clip++;
}

void CountTinyFragment()
{
    if (t_out)
        t_out->tiny++;
    else
        c_tiny++;
}

void CountUsedFace()
{
    if (t_out)
        t_out->outfaces++;
    else
        c_outfaces++;
}

void WriteFace(int hull, const bface_t* f, int detaillevel)
{
    if (t_out) {
        if (hull == 0)
            t_out->csgfaces++;
        AppendFaceRecord(t_out->faces[hull], f, detaillevel);
        if (g_viewsurface && f->w)
            t_out->views[hull].push_back(DrawFace(f));
        return;
    }
    std::string record;
    AppendFaceRecord(record, f, detaillevel);
    ThreadLock();
    if (hull == 0)
        c_csgfaces++;
    WriteOrDie(out[hull], record);
    if (g_viewsurface && f->w)
        DrawToFile(hull, DrawFace(f));
    ThreadUnlock();
}

void WriteDetailBrush(int hull, const bface_t* list)
{
    if (t_out) {
        AppendDetailBrush(t_out->detail[hull], list);
        return;
    }
    std::string s;
    AppendDetailBrush(s, list);
    ThreadLock();
    WriteOrDie(out_detailbrush[hull], s);
    ThreadUnlock();
}

void WriteEntityEnd()
{
    for (int h = 0; h < NUM_HULLS; h++) {
        WriteOrDie(out[h], "-1 -1 -1 -1 -1\n");
        WriteOrDie(out_detailbrush[h], "-1\n");
    }
}

void LogCSGCounts()
{
    Verbose("%5i csg faces\n", c_csgfaces);
    Verbose("%5i used faces\n", c_outfaces);
    Verbose("%5i tiny faces\n", c_tiny);
    Verbose("%5i tiny clips\n", c_tiny_clip);
}

void ResetCSGState()
{
    c_csgfaces = c_outfaces = c_tiny = c_tiny_clip = 0;
    s_viewtoggle = false;
}
