// An ALSA playback PCM that consumes frames at the real-time rate and discards
// them: a sound card without the card. ALSA's own null plugin accepts data as
// fast as it is written, so it cannot stand in for a device. Put it under the
// file plugin to keep the bytes.
//
// When TESSAVOX_ALSA_PACED_ONSETS names a file as the PCM opens, the plugin
// appends to it what tells when each sound after silence is played:
//   prepare               frames count from 0 again
//   start NS RATE         frame 0 plays at NS (CLOCK_MONOTONIC) at RATE Hz
//   onset FRAME           the first frame with a non-zero byte after one without
#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

typedef struct {
  snd_pcm_ioplug_t io;
  // Restrictions from the configuration, 0 / UNKNOWN for none, as a card
  // that has one rate, one channel count or one format.
  long rate;
  long channels;
  snd_pcm_format_t format;
  int timer_fd;
  struct timespec started;  // monotonic instant of the last start
  int running;
  int onsets_fd;         // -1: no onsets noted
  uint64_t transferred;  // frames since the last prepare
  int silent;            // the last frame transferred had only zero bytes
} paced_t;

static void note(const paced_t* p, const char* line) {
  // One write per line: O_APPEND keeps lines whole.
  if (p->onsets_fd >= 0 && write(p->onsets_fd, line, strlen(line)) < 0) {
    SNDERR("tessavox_paced: onsets: %s", strerror(errno));
  }
}

static int64_t nsSince(const struct timespec* t0) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)(now.tv_sec - t0->tv_sec) * 1000000000 + (now.tv_nsec - t0->tv_nsec);
}

// Frames the "hardware" has taken since the start.
static snd_pcm_uframes_t consumed(const paced_t* p) {
  if (!p->running) return 0;
  const int64_t ns = nsSince(&p->started);
  const int64_t s = ns / 1000000000, rest = ns % 1000000000;
  return (snd_pcm_uframes_t)(s * p->io.rate + rest * p->io.rate / 1000000000);
}

static int armTimer(paced_t* p, int on) {
  struct itimerspec spec;
  memset(&spec, 0, sizeof spec);
  if (on) {
    const int64_t period_ns = (int64_t)p->io.period_size * 1000000000 / p->io.rate;
    // A little past each period boundary, so a wake-up never finds the period
    // a hair short of complete.
    int64_t first =
        (int64_t)p->started.tv_sec * 1000000000 + p->started.tv_nsec + period_ns + period_ns / 20;
    spec.it_value.tv_sec = first / 1000000000;
    spec.it_value.tv_nsec = first % 1000000000;
    spec.it_interval.tv_sec = period_ns / 1000000000;
    spec.it_interval.tv_nsec = period_ns % 1000000000;
  }
  if (timerfd_settime(p->timer_fd, on ? TFD_TIMER_ABSTIME : 0, &spec, NULL) < 0) return -errno;
  return 0;
}

static int pacedStart(snd_pcm_ioplug_t* io) {
  paced_t* p = io->private_data;
  clock_gettime(CLOCK_MONOTONIC, &p->started);
  p->running = 1;
  char line[64];
  snprintf(line, sizeof line, "start %lld %u\n",
           (long long)p->started.tv_sec * 1000000000 + p->started.tv_nsec, io->rate);
  note(p, line);
  return armTimer(p, 1);
}

static int pacedStop(snd_pcm_ioplug_t* io) {
  paced_t* p = io->private_data;
  p->running = 0;
  return armTimer(p, 0);
}

static snd_pcm_sframes_t pacedPointer(snd_pcm_ioplug_t* io) {
  paced_t* p = io->private_data;
  const snd_pcm_uframes_t done = consumed(p);
  if (p->running && done > io->appl_ptr) {
    // A drain ends when everything written has been played; otherwise more
    // was due than written: an underrun.
    if (io->state == SND_PCM_STATE_DRAINING) return (snd_pcm_sframes_t)io->appl_ptr;
    return -EPIPE;
  }
  return (snd_pcm_sframes_t)done;
}

static int frameIsSilent(const snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                         snd_pcm_uframes_t frame, int bytes) {
  for (unsigned int c = 0; c < io->channels; ++c) {
    const unsigned char* sample =
        (const unsigned char*)areas[c].addr + (areas[c].first + frame * areas[c].step) / 8;
    for (int b = 0; b < bytes; ++b) {
      if (sample[b] != 0) return 0;
    }
  }
  return 1;
}

static snd_pcm_sframes_t pacedTransfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                       snd_pcm_uframes_t offset, snd_pcm_uframes_t size) {
  paced_t* p = io->private_data;
  if (p->onsets_fd >= 0) {
    const int bytes = snd_pcm_format_physical_width(io->format) / 8;
    for (snd_pcm_uframes_t f = 0; f < size; ++f) {
      const int silent = frameIsSilent(io, areas, offset + f, bytes);
      if (p->silent && !silent) {
        char line[64];
        snprintf(line, sizeof line, "onset %llu\n", (unsigned long long)(p->transferred + f));
        note(p, line);
      }
      p->silent = silent;
    }
  }
  p->transferred += size;
  return (snd_pcm_sframes_t)size;
}

static int pacedPrepare(snd_pcm_ioplug_t* io) {
  paced_t* p = io->private_data;
  p->running = 0;
  p->transferred = 0;
  p->silent = 1;
  note(p, "prepare\n");
  return armTimer(p, 0);
}

static int pacedDelay(snd_pcm_ioplug_t* io, snd_pcm_sframes_t* delay) {
  paced_t* p = io->private_data;
  const snd_pcm_uframes_t done = consumed(p);
  *delay = done > io->appl_ptr ? 0 : (snd_pcm_sframes_t)(io->appl_ptr - done);
  return 0;
}

static int pacedPollRevents(snd_pcm_ioplug_t* io, struct pollfd* pfd, unsigned int nfds,
                            unsigned short* revents) {
  paced_t* p = io->private_data;
  *revents = 0;
  if (nfds != 1 || pfd[0].fd != p->timer_fd) return -EINVAL;
  if (pfd[0].revents & POLLIN) {
    uint64_t ticks;
    // Clears the readiness; a failed read only means no tick was pending.
    if (read(p->timer_fd, &ticks, sizeof ticks) < 0 && errno != EAGAIN) return -errno;
  }
  const snd_pcm_sframes_t avail = snd_pcm_avail_update(io->pcm);
  if (avail < 0) {
    *revents = POLLOUT | POLLERR;
  } else if ((snd_pcm_uframes_t)avail >= io->period_size) {
    *revents = POLLOUT;
  }
  return 0;
}

static int pacedClose(snd_pcm_ioplug_t* io) {
  paced_t* p = io->private_data;
  if (p->onsets_fd >= 0) close(p->onsets_fd);
  close(p->timer_fd);
  free(p);
  return 0;
}

static const snd_pcm_ioplug_callback_t kCallbacks = {
    .start = pacedStart,
    .stop = pacedStop,
    .pointer = pacedPointer,
    .transfer = pacedTransfer,
    .close = pacedClose,
    .prepare = pacedPrepare,
    .poll_revents = pacedPollRevents,
    .delay = pacedDelay,
};

static int setConstraints(paced_t* p) {
  snd_pcm_ioplug_t* io = &p->io;
  static const unsigned int kAccess[] = {SND_PCM_ACCESS_RW_INTERLEAVED,
                                         SND_PCM_ACCESS_MMAP_INTERLEAVED};
  static const unsigned int kFormats[] = {SND_PCM_FORMAT_U8,      SND_PCM_FORMAT_S16_LE,
                                          SND_PCM_FORMAT_S24_3LE, SND_PCM_FORMAT_S24_LE,
                                          SND_PCM_FORMAT_S32_LE,  SND_PCM_FORMAT_FLOAT_LE};
  const unsigned int fixed_format = (unsigned int)p->format;
  const int fixed = p->format != SND_PCM_FORMAT_UNKNOWN;
  const unsigned int lo_ch = p->channels ? (unsigned int)p->channels : 1;
  const unsigned int hi_ch = p->channels ? (unsigned int)p->channels : 32;
  const unsigned int lo_rate = p->rate ? (unsigned int)p->rate : 8000;
  const unsigned int hi_rate = p->rate ? (unsigned int)p->rate : 384000;
  int err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS,
                                          sizeof kAccess / sizeof kAccess[0], kAccess);
  if (err >= 0)
    err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT,
                                        fixed ? 1 : sizeof kFormats / sizeof kFormats[0],
                                        fixed ? &fixed_format : kFormats);
  if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, lo_ch, hi_ch);
  if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, lo_rate, hi_rate);
  if (err >= 0)
    err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 64, 1 << 20);
  if (err >= 0) err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 2, 64);
  return err;
}

// Optional fields: rate, channels (integers) and format (a name such as
// S16_LE).
static int readConfig(snd_config_t* conf, paced_t* p) {
  snd_config_iterator_t i, next;
  snd_config_for_each(i, next, conf) {
    snd_config_t* n = snd_config_iterator_entry(i);
    const char* id;
    if (snd_config_get_id(n, &id) < 0) continue;
    if (strcmp(id, "comment") == 0 || strcmp(id, "type") == 0 || strcmp(id, "hint") == 0) continue;
    if (strcmp(id, "rate") == 0 && snd_config_get_integer(n, &p->rate) >= 0 && p->rate > 0)
      continue;
    if (strcmp(id, "channels") == 0 && snd_config_get_integer(n, &p->channels) >= 0 &&
        p->channels > 0)
      continue;
    const char* text;
    if (strcmp(id, "format") == 0 && snd_config_get_string(n, &text) >= 0 &&
        (p->format = snd_pcm_format_value(text)) != SND_PCM_FORMAT_UNKNOWN)
      continue;
    SNDERR("Invalid field %s", id);
    return -EINVAL;
  }
  return 0;
}

SND_PCM_PLUGIN_DEFINE_FUNC(tessavox_paced) {
  (void)root;
  if (stream != SND_PCM_STREAM_PLAYBACK) {
    SNDERR("tessavox_paced plays only");
    return -EINVAL;
  }

  paced_t* p = calloc(1, sizeof *p);
  if (p == NULL) return -ENOMEM;
  p->format = SND_PCM_FORMAT_UNKNOWN;
  int err = readConfig(conf, p);
  if (err < 0) {
    free(p);
    return err;
  }
  p->timer_fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (p->timer_fd < 0) {
    const int err = -errno;
    free(p);
    return err;
  }
  p->onsets_fd = -1;
  p->silent = 1;
  const char* onsets = getenv("TESSAVOX_ALSA_PACED_ONSETS");
  if (onsets != NULL && *onsets != '\0') {
    p->onsets_fd = open(onsets, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (p->onsets_fd < 0) {
      const int err = -errno;
      SNDERR("tessavox_paced: open %s: %s", onsets, strerror(errno));
      close(p->timer_fd);
      free(p);
      return err;
    }
  }
  p->io.version = SND_PCM_IOPLUG_VERSION;
  p->io.name = "Tessavox paced test sink";
  p->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA | SND_PCM_IOPLUG_FLAG_MONOTONIC;
  p->io.callback = &kCallbacks;
  p->io.private_data = p;
  p->io.poll_fd = p->timer_fd;
  p->io.poll_events = POLLIN;
  p->io.mmap_rw = 0;

  err = snd_pcm_ioplug_create(&p->io, name, stream, mode);
  if (err < 0) {
    if (p->onsets_fd >= 0) close(p->onsets_fd);
    close(p->timer_fd);
    free(p);
    return err;
  }
  err = setConstraints(p);
  if (err < 0) {
    snd_pcm_ioplug_delete(&p->io);  // calls pacedClose
    return err;
  }
  *pcmp = p->io.pcm;
  return 0;
}

// The macro brings its own semicolon.
SND_PCM_PLUGIN_SYMBOL(tessavox_paced)
